# Writes the ABI description of the built library to the baseline file.
# Arguments: SHARED_OBJECT, SOURCE_DIR, OUTPUT.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_describe.cmake)
abi_describe(${SHARED_OBJECT} ${SOURCE_DIR}/include ${SOURCE_DIR} ${OUTPUT})
