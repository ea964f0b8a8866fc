# Installing the library and building an application against the installed tree, with the
# CMake package and with pkg-config. Runs offline: everything comes from the build tree.
set(_pelk_consumer_flags "")
set(_pelk_consumer_link_flags "")
if(PELK_SANITIZE)
  # The sanitized library needs the C++ parts of the sanitizer runtime and the C++ library
  # behind them, which a C program does not link by itself.
  set(_pelk_consumer_flags "-fsanitize=${PELK_SANITIZE} -fno-omit-frame-pointer")
  # clang links the C++ parts of its runtime only when told to; gcc's runtime has no such parts.
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    set(_pelk_consumer_link_flags "${_pelk_consumer_flags} -fsanitize-link-c++-runtime -lstdc++")
  else()
    set(_pelk_consumer_link_flags "${_pelk_consumer_flags} -lstdc++")
  endif()
endif()
# Under gcc the consumers are built once more with clang, whose C++ default (gnu++14 in clang 14)
# is older than the C++ interface needs: the CMake package has to bring C++17 itself. A build
# with clang already checks that with its own compiler.
set(_pelk_clang_consumer "")
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND NOT PELK_SANITIZE)
  find_program(PELK_CLANG_C clang)
  find_program(PELK_CLANG_CXX clang++)
  if(PELK_CLANG_C AND PELK_CLANG_CXX)
    set(_pelk_clang_consumer -DCLANG_C_COMPILER=${PELK_CLANG_C} -DCLANG_CXX_COMPILER=${PELK_CLANG_CXX})
  endif()
endif()
add_test(NAME Install.PackageAndPkgConfigConsumersBuildAndRun
         COMMAND ${CMAKE_COMMAND}
                 -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_check
                 -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install_consumer
                 -DGENERATOR=${CMAKE_GENERATOR}
                 -DC_COMPILER=${CMAKE_C_COMPILER}
                 -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
                 ${_pelk_clang_consumer}
                 -DWITH_EXAMPLES=${PELK_BUILD_TOOLS}
                 "-DC_FLAGS=${_pelk_consumer_flags}"
                 "-DLINK_FLAGS=${_pelk_consumer_link_flags}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install_check.cmake)
# Installs of one build tree write the same install_manifest.txt, so they take turns.
set_tests_properties(Install.PackageAndPkgConfigConsumersBuildAndRun PROPERTIES TIMEOUT 120
                     RESOURCE_LOCK build_tree_install)

# The installed programs start from a private prefix with an empty environment.
if(PELK_BUILD_TOOLS)
  add_test(NAME Install.ProgramsStartFromAPrivatePrefixWithoutEnvironment
           COMMAND ${CMAKE_COMMAND}
                   -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_programs_check
                   -DBINDIR=${CMAKE_INSTALL_BINDIR} -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
                   -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/install_programs_check.cmake)
  set_tests_properties(Install.ProgramsStartFromAPrivatePrefixWithoutEnvironment
                       PROPERTIES TIMEOUT 60 RESOURCE_LOCK build_tree_install)
endif()
