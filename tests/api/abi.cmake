# The shared object as applications see it: its dynamic symbols, its version node, no soname,
# and loading it by hand.
find_program(PELK_READELF NAMES readelf REQUIRED)
pelk_add_test(api_abi_test SOURCES abi_symbols_test.cpp abi_load_test.cpp LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(api_abi_test PRIVATE
  PELK_SHARED_OBJECT="$<TARGET_FILE:pelkqelta>" PELK_READELF="${PELK_READELF}")
add_dependencies(api_abi_test pelkqelta)

# The frozen ABI: abi/libpelkqelta.abi, limited to what pelkqelta.h declares. The library is
# compared with it in gcc builds with debug information and without sanitizers: gcc describes
# every public structure in full, where clang leaves out those that a translation unit only
# passes on behind a pointer, and a sanitizer's instrumentation is no part of the interface.
# The check that a change is caught builds its own small stand-in and runs with either compiler.
# `cmake --build <build> --target abi-baseline` rewrites the baseline from the built library.
find_program(PELK_ABIDIFF abidiff)
set(PELK_ABI_BASELINE ${PROJECT_SOURCE_DIR}/abi/libpelkqelta.abi)
if(PELK_ABIDIFF AND NOT PELK_SANITIZE AND NOT PELK_BUILD_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Debug)$")
    add_test(NAME Abi.LibraryMatchesTheBaseline
             COMMAND ${CMAKE_COMMAND} -DSHARED_OBJECT=$<TARGET_FILE:pelkqelta>
                     -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBASELINE=${PELK_ABI_BASELINE}
                     -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi_check
                     -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_baseline_check.cmake)
    set_tests_properties(Abi.LibraryMatchesTheBaseline PROPERTIES TIMEOUT 120)
    add_custom_target(abi-baseline
      COMMAND ${CMAKE_COMMAND} -E echo "Writing ${PELK_ABI_BASELINE}"
      COMMAND ${CMAKE_COMMAND} -DSHARED_OBJECT=$<TARGET_FILE:pelkqelta>
              -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${PELK_ABI_BASELINE}
              -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_write_baseline.cmake
      DEPENDS pelkqelta VERBATIM)
  endif()
  add_test(NAME Abi.ChangedPublicInterfaceIsCaught
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                   -DBASELINE=${PELK_ABI_BASELINE}
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/abi_change_check
                   -DCXX_COMPILER=${CMAKE_CXX_COMPILER} -DCXX_COMPILER_ID=${CMAKE_CXX_COMPILER_ID}
                   -DVERSION_SCRIPT=${PROJECT_SOURCE_DIR}/src/api/libpelkqelta.map
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/abi_change_check.cmake)
  set_tests_properties(Abi.ChangedPublicInterfaceIsCaught PROPERTIES TIMEOUT 120)
endif()
