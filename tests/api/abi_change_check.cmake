# Shows that the baseline comparison catches a change to the public interface. A stand-in
# shared object exports the 21 functions, built from a copy of the public header: unchanged it
# must compare equal to the baseline (so the stand-in itself is faithful), and with each change
# below it must not, with a report naming what changed.
# Arguments: SOURCE_DIR, BASELINE, WORK_DIR, CXX_COMPILER, CXX_COMPILER_ID, VERSION_SCRIPT.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/abi_describe.cmake)

file(READ ${SOURCE_DIR}/include/pelkqelta.h header)

# One definition per declared export, doing nothing.
string(REGEX REPLACE "\n[ ]+" " " joined "${header}")
string(REGEX MATCHALL "QELTA_API [a-zA-Z_ ]+[ *]+qelta_[a-z_]+\\([^)]*\\)" declarations "${joined}")
set(definitions "#include \"pelkqelta.h\"\n\ntemplate <class T> T nothing() { return T(); }\n\n")
foreach(declaration ${declarations})
  string(REGEX REPLACE "^QELTA_API (.*[ *])(qelta_[a-z_]+)(\\(.*\\))$"
         "\\1\\2\\3 { return nothing<\\1>(); }\n" definition "${declaration}")
  string(APPEND definitions "${definition}")
endforeach()
list(LENGTH declarations count)
if(NOT count EQUAL 21)
  message(FATAL_ERROR "found ${count} exports in pelkqelta.h, expected 21")
endif()

# clang describes a structure that a translation unit only sees behind pointers as a mere
# declaration unless asked for every type in full.
set(full_types "")
if(CXX_COMPILER_ID MATCHES "Clang")
  set(full_types -fstandalone-debug)
endif()

# Builds the stand-in from `header_text` in WORK_DIR/<name> and compares it with the baseline.
function(stand_in name header_text)
  set(dir ${WORK_DIR}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}/include/pelkqelta.h "${header_text}")
  file(WRITE ${dir}/stand_in.cpp "${definitions}")
  execute_process(
    COMMAND ${CXX_COMPILER} -std=c++20 -g ${full_types} -O0 -fPIC -shared -fvisibility=hidden -w
            -DPELKQELTA_BUILDING -I ${dir}/include -Wl,--version-script=${VERSION_SCRIPT}
            -o ${dir}/libpelkqelta.so ${dir}/stand_in.cpp
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: the stand-in does not build:\n${output}")
  endif()
  abi_describe(${dir}/libpelkqelta.so ${dir}/include ${dir} ${dir}/libpelkqelta.abi)
  abi_require_definitions(${BASELINE} ${dir}/libpelkqelta.abi)
  abi_compare(${BASELINE} ${dir}/libpelkqelta.abi result report)
  set(compare_result ${result} PARENT_SCOPE)
  set(compare_report "${report}" PARENT_SCOPE)
endfunction()

stand_in(unchanged "${header}")
if(NOT compare_result EQUAL 0)
  message(FATAL_ERROR "the unchanged stand-in differs from the baseline:\n${compare_report}")
endif()

# Each change: a name, the text replaced, its replacement, and what the report must name.
set(changes
  "member added|typedef struct Config {\n    uint8_t f1|typedef struct Config {\n    uint8_t added, f1|Config"
  "member type|ChannelEntry entries[4]|ChannelEntry entries[5]|ChannelSelection"
  "callback parameter|const uint8_t* samples, uint32_t count)|const uint8_t* samples, uint16_t count)|qelta_set_sample_callback")
foreach(change ${changes})
  string(REPLACE "|" ";" parts "${change}")
  list(GET parts 0 name)
  list(GET parts 1 before)
  list(GET parts 2 after)
  list(GET parts 3 named)
  string(FIND "${header}" "${before}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: pelkqelta.h no longer holds the text to change: ${before}")
  endif()
  string(REPLACE "${before}" "${after}" changed "${header}")
  string(MAKE_C_IDENTIFIER "${name}" dir_name)
  stand_in(${dir_name} "${changed}")
  # abidiff's status has bit 4 set for an ABI change.
  math(EXPR abi_changed "${compare_result} & 4")
  if(abi_changed EQUAL 0)
    message(FATAL_ERROR "${name}: not caught (abidiff status ${compare_result}):\n${compare_report}")
  endif()
  if(NOT compare_report MATCHES "${named}")
    message(FATAL_ERROR "${name}: the report does not name ${named}:\n${compare_report}")
  endif()
  message(STATUS "${name}: caught\n${compare_report}")
endforeach()
