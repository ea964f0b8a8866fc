# Installs the build tree into a fresh prefix and imports the installed package there, with the
# build tree out of sight: the extension must find the installed library on its own.
# Arguments: BUILD_DIR, WORK_DIR, PYTHON, PACKAGE_DIR (relative to the prefix).
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
foreach(component runtime python)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                          --component ${component}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "install of ${component} failed: ${output}")
  endif()
endforeach()
set(ENV{PYTHONPATH} ${prefix}/${PACKAGE_DIR})
execute_process(
  COMMAND ${PYTHON} -c "import pelkqelta, pelkqelta._pelkqelta as ext, sys
assert pelkqelta.__file__.startswith(sys.argv[1]), pelkqelta.__file__
assert ext.version == 1
print(pelkqelta.Config(f1=1).to_dict())
maps = open('/proc/self/maps').read()
assert sys.argv[1] + '/lib/libpelkqelta.so' in maps, 'the installed library was not loaded'" ${prefix}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the installed package does not import:\n${output}")
endif()
