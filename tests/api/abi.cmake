# The shared object as applications see it: its dynamic symbols, its version node, no soname,
# and loading it by hand.
find_program(PELK_READELF NAMES readelf REQUIRED)
pelk_add_test(api_abi_test SOURCES abi_symbols_test.cpp abi_load_test.cpp LIBS ${CMAKE_DL_LIBS})
target_compile_definitions(api_abi_test PRIVATE
  PELK_SHARED_OBJECT="$<TARGET_FILE:pelkqelta>" PELK_READELF="${PELK_READELF}")
add_dependencies(api_abi_test pelkqelta)
