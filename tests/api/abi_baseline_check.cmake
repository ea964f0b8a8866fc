# Compares the ABI of the built libpelkqelta.so with the committed baseline; any difference
# fails with abidiff's report.
# Arguments: SHARED_OBJECT, SOURCE_DIR, BASELINE, WORK_DIR.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_describe.cmake)

file(MAKE_DIRECTORY ${WORK_DIR})
abi_describe(${SHARED_OBJECT} ${SOURCE_DIR}/include ${SOURCE_DIR} ${WORK_DIR}/libpelkqelta.abi)
abi_require_definitions(${BASELINE} ${WORK_DIR}/libpelkqelta.abi)
abi_compare(${BASELINE} ${WORK_DIR}/libpelkqelta.abi result report)
if(NOT result EQUAL 0)
  message(FATAL_ERROR
    "libpelkqelta.so no longer has the ABI of ${BASELINE} (abidiff status ${result}):\n"
    "${report}\n"
    "If the change is intended, update the baseline: cmake --build <build> --target abi-baseline")
endif()
