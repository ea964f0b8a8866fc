# Installing the library and building an application against the installed tree, with the
# CMake package and with pkg-config. Runs offline: everything comes from the build tree.
set(_pelk_consumer_flags "")
if(PELK_SANITIZE)
  set(_pelk_consumer_flags "-fsanitize=${PELK_SANITIZE} -fno-omit-frame-pointer")
endif()
add_test(NAME Install.PackageAndPkgConfigConsumersBuildAndRun
         COMMAND ${CMAKE_COMMAND}
                 -DBUILD_DIR=${PROJECT_BINARY_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_check
                 -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install_consumer
                 -DGENERATOR=${CMAKE_GENERATOR}
                 -DC_COMPILER=${CMAKE_C_COMPILER}
                 "-DC_FLAGS=${_pelk_consumer_flags}"
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/install_check.cmake)
set_tests_properties(Install.PackageAndPkgConfigConsumersBuildAndRun PROPERTIES TIMEOUT 120)
