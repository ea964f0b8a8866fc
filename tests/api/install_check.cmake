# Installs the build tree into a fresh prefix, then builds and runs a small application against
# it: found with find_package, and found with pkg-config; when CLANG_C_COMPILER and
# CLANG_CXX_COMPILER are given, found with find_package once more and built with those.
# Arguments: BUILD_DIR, WORK_DIR, CONSUMER_DIR, GENERATOR, C_COMPILER, CXX_COMPILER, C_FLAGS,
# LINK_FLAGS, WITH_EXAMPLES (whether the build has the example programs).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(installed include/pelkqelta.h include/pelkqelta.hpp include/pelkqelta/hub.hpp
    lib/libpelkqelta.so lib/pkgconfig/pelkqelta.pc lib/cmake/pelkqelta/pelkqeltaConfig.cmake)
if(WITH_EXAMPLES)
  list(APPEND installed share/doc/pelkqelta/examples/streams.c
       share/doc/pelkqelta/examples/session_example.cpp)
endif()
foreach(header IN LISTS installed)
  if(NOT EXISTS ${prefix}/${header})
    message(FATAL_ERROR "not installed: ${header}")
  endif()
endforeach()

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
set(ENV{PKG_CONFIG_LIBDIR} ${prefix}/lib/pkgconfig)
set(ways package pkg-config)
if(CLANG_C_COMPILER AND CLANG_CXX_COMPILER)
  list(APPEND ways package-clang)
endif()
foreach(way IN LISTS ways)
  set(use_pkg_config OFF)
  set(c_compiler ${C_COMPILER})
  set(cxx_compiler ${CXX_COMPILER})
  if(way STREQUAL "pkg-config")
    set(use_pkg_config ON)
  elseif(way STREQUAL "package-clang")
    set(c_compiler ${CLANG_C_COMPILER})
    set(cxx_compiler ${CLANG_CXX_COMPILER})
  endif()
  set(build ${WORK_DIR}/consumer-${way})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${c_compiler} "-DCMAKE_C_FLAGS=${C_FLAGS}"
      -DCMAKE_CXX_COMPILER=${cxx_compiler} "-DCMAKE_CXX_FLAGS=${C_FLAGS}"
      "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DUSE_PKG_CONFIG=${use_pkg_config})
  run(${CMAKE_COMMAND} --build ${build})

  foreach(program consumer consumer_cpp)
    # The application records the library by file name (it has no soname), never by a path of
    # the build machine.
    run(readelf -d ${build}/${program})
    if(NOT run_output MATCHES "\\(NEEDED\\)[^\n]*\\[libpelkqelta\\.so\\]")
      message(FATAL_ERROR "${way}: ${program} does not need libpelkqelta.so by name:\n${run_output}")
    endif()

    set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
    run(${build}/${program})
    if(NOT run_output MATCHES "version 1")
      message(FATAL_ERROR "${way}: ${program}: unexpected output: ${run_output}")
    endif()
    unset(ENV{LD_LIBRARY_PATH})
  endforeach()
endforeach()
