# Compiles header_use.cpp, which instantiates all of pelkqelta.hpp, with every C++ compiler
# found among COMPILERS and in C++17 and C++20, warnings as errors, and checks that C++14 is
# stopped with the header's own message. Fails when a compiler is missing, so a machine without
# one does not pass unnoticed.
# Arguments: SOURCE, INCLUDE_DIR, WORK_DIR, COMPILERS (a ;-list of program names).
cmake_minimum_required(VERSION 3.25)
file(MAKE_DIRECTORY ${WORK_DIR})
foreach(name IN LISTS COMPILERS)
  find_program(compiler_${name} ${name})
  if(NOT compiler_${name})
    message(FATAL_ERROR "compiler not found: ${name}")
  endif()
  foreach(standard 17 20)
    execute_process(
      COMMAND ${compiler_${name}} -std=c++${standard} -Wall -Wextra -Wpedantic -Werror -Wshadow
              -Wold-style-cast -Wnon-virtual-dtor -Wconversion -Wsign-conversion
              -I${INCLUDE_DIR} -c ${SOURCE} -o ${WORK_DIR}/header_use_${name}_${standard}.o
      RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "${name} -std=c++${standard} failed:\n${output}")
    endif()
    message(STATUS "${name} -std=c++${standard}: clean")
  endforeach()
  execute_process(
    COMMAND ${compiler_${name}} -std=c++14 -I${INCLUDE_DIR} -fsyntax-only ${SOURCE}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(FIND "${output}" "need C++17 or later" says_why)
  if(result EQUAL 0 OR says_why EQUAL -1)
    message(FATAL_ERROR "${name} -std=c++14 was not stopped with the header's message:\n${output}")
  endif()
  message(STATUS "${name} -std=c++14: stopped with the header's message")
endforeach()
