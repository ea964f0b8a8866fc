# Installs the build tree into a fresh private prefix and runs the installed programs from there
# with an empty environment, then again after moving the whole prefix elsewhere: they must find
# the installed library through their own run path, relative to where they are.
# Arguments: BUILD_DIR, WORK_DIR, BINDIR, LIBDIR, DOCDIR (the install directories, relative).
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)

# Runs the installed programs of `prefix` with nothing in their environment.
function(check_programs prefix)
  run(env -i ${prefix}/${BINDIR}/qelta --version)
  if(NOT run_output MATCHES "^qelta [0-9]+\\.[0-9]+\\.[0-9]+, library interface version 1\n$")
    message(FATAL_ERROR "${prefix}: qelta --version printed: ${run_output}")
  endif()
  run(env -i ${prefix}/${BINDIR}/qelta-hub --help)
  if(NOT run_output MATCHES "--ready-file")
    message(FATAL_ERROR "${prefix}: qelta-hub --help printed: ${run_output}")
  endif()
  # The bridge loads the library as qelta does.
  run(env -i ${prefix}/${BINDIR}/qelta-bridge --help)
  # Its hubs are plain addresses, as its page shows them (no ":SOMETHING" after the placeholder).
  if(NOT run_output MATCHES "--accept-settings" OR NOT run_output MATCHES "--host ADDRESS[ .]")
    message(FATAL_ERROR "${prefix}: qelta-bridge --help printed: ${run_output}")
  endif()
  # The view finds the Python package installed in its own prefix.
  if(EXISTS ${prefix}/${BINDIR}/qelta-view)
    run(env -i ${prefix}/${BINDIR}/qelta-view --help)
    if(NOT run_output MATCHES "qelta-view")
      message(FATAL_ERROR "${prefix}: qelta-view --help printed: ${run_output}")
    endif()
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK_DIR}/prefix)
foreach(file ${BINDIR}/qelta ${BINDIR}/qelta-hub ${LIBDIR}/libpelkqelta.so
             ${DOCDIR}/examples/minimal.c)
  if(NOT EXISTS ${WORK_DIR}/prefix/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()

check_programs(${WORK_DIR}/prefix)
file(RENAME ${WORK_DIR}/prefix ${WORK_DIR}/moved)
check_programs(${WORK_DIR}/moved)
