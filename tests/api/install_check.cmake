# Installs the build tree into a fresh prefix, then builds and runs a small application against
# it twice: found with find_package, and found with pkg-config.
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
foreach(way package pkg-config)
  if(way STREQUAL "pkg-config")
    set(use_pkg_config ON)
  else()
    set(use_pkg_config OFF)
  endif()
  set(build ${WORK_DIR}/consumer-${way})
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${build} -G ${GENERATOR}
      -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${C_FLAGS}"
      -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${C_FLAGS}"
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
