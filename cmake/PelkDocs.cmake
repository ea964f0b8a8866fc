# Manual pages (scdoc, from doc/man/*.scd) and the API reference (Doxygen over include/).
#
# Each page has one source, doc/man/<name>.<section>.scd. A page that documents several
# functions names them all in its NAME line ("qelta_open, qelta_close - ..."); every name but the
# page's own gets a name page, a symbolic link to the shared page beside it (qelta_close.3 ->
# qelta_open.3), so `man qelta_close` finds the shared page. A link, unlike a ".so" request, which
# man resolves against the working directory, reads the same from anywhere, `man -l` included. Pages are written to <build>/doc/man/man<section>/.

find_program(PELK_SCDOC scdoc)
find_program(PELK_DOXYGEN doxygen)

if(PELK_SCDOC)
  set(_pelk_man_default ON)
else()
  set(_pelk_man_default OFF)
endif()
if(PELK_DOXYGEN)
  set(_pelk_reference_default ON)
else()
  set(_pelk_reference_default OFF)
endif()
option(PELK_BUILD_MANPAGES "Build and install the manual pages (needs scdoc)" ${_pelk_man_default})
option(PELK_BUILD_REFERENCE "Build the API reference with Doxygen, warnings as errors"
       ${_pelk_reference_default})

set(PELK_MAN_DIR ${CMAKE_BINARY_DIR}/doc/man)

if(PELK_BUILD_MANPAGES)
  if(NOT PELK_SCDOC)
    message(FATAL_ERROR "PELK_BUILD_MANPAGES is ON but scdoc was not found: install the Debian "
                        "package scdoc (scripts/setup does) or configure with "
                        "-DPELK_BUILD_MANPAGES=OFF")
  endif()
  file(GLOB _pelk_man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/man/*.scd)
  set(_pelk_man_outputs)
  foreach(source IN LISTS _pelk_man_sources)
    get_filename_component(page ${source} NAME_WLE) # qelta_open.3
    string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page})
    string(REGEX REPLACE "\\.[1-9]$" "" own_name ${page})
    set(output ${PELK_MAN_DIR}/man${section}/${page})
    add_custom_command(
      OUTPUT ${output}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PELK_MAN_DIR}/man${section}
      # scdoc turns hyphenation off before .TH, which turns it on again; the awk step turns it
      # off after .TH, so that no function or option name is broken across lines.
      COMMAND sh -c "\"$0\" < \"$1\" > \"$2.scdoc\" && awk '{ print } /^[.]TH / { print \".nh\" }' \"$2.scdoc\" > \"$2\" && rm \"$2.scdoc\" || { rm -f \"$2\" \"$2.scdoc\"; exit 1; }"
              ${PELK_SCDOC} ${source} ${output}
      DEPENDS ${source}
      COMMENT "Manual page ${own_name}(${section})"
      VERBATIM)
    list(APPEND _pelk_man_outputs ${output})
    list(APPEND PELK_MAN_PAGES_${section} ${output})

    # Name pages for the other functions the page documents. The NAME line may run over
    # several source lines, up to the " - " that starts the description.
    file(READ ${source} text)
    string(REGEX MATCH "# NAME[ \t\r\n]+([^#]*) - " names_match "${text}")
    string(REGEX REPLACE "[ \t\r\n]+" "" names "${CMAKE_MATCH_1}")
    string(REPLACE "," ";" names "${names}")
    if(NOT own_name IN_LIST names)
      message(FATAL_ERROR "${source}: the NAME line does not name ${own_name}")
    endif()
    foreach(name IN LISTS names)
      if(NOT name STREQUAL own_name)
        set(link ${PELK_MAN_DIR}/man${section}/${name}.${section})
        file(MAKE_DIRECTORY ${PELK_MAN_DIR}/man${section})
        file(CREATE_LINK ${page} ${link} SYMBOLIC)
        list(APPEND PELK_MAN_PAGES_${section} ${link})
      endif()
    endforeach()
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${_pelk_man_outputs})

  if(PELK_BUILD_TOOLS)
    install(FILES ${PELK_MAN_PAGES_1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
  install(FILES ${PELK_MAN_PAGES_3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3
          COMPONENT development)
else()
  message(STATUS "Manual pages are not built (scdoc not found or PELK_BUILD_MANPAGES=OFF)")
endif()

# The Doxygen settings of the reference, also read by the C++ interface's manual page below.
if(PELK_DOXYGEN)
  set(PELK_REFERENCE_INPUT ${CMAKE_SOURCE_DIR}/include)
  set(PELK_REFERENCE_OUTPUT ${CMAKE_BINARY_DIR}/doc/reference)
  configure_file(${CMAKE_SOURCE_DIR}/doc/Doxyfile.in ${CMAKE_BINARY_DIR}/doc/Doxyfile @ONLY)
  file(GLOB_RECURSE _pelk_public_headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h
       ${CMAKE_SOURCE_DIR}/include/*.hpp)
endif()

# The manual pages of the layers above the C interface are written from those layers' own
# documentation by doc/write_*_page.py: pelkqelta-cpp(3) from the XML that Doxygen makes of the
# public headers with the reference's settings (so it needs doxygen), pelkqelta-python(7) from
# the built Python package (python/CMakeLists.txt).
set(PELK_PAGE_WRITER_PYTHON /usr/bin/python3)
if(PELK_BUILD_MANPAGES AND PELK_DOXYGEN)
  set(_pelk_cpp_xml ${CMAKE_BINARY_DIR}/doc/cpp-xml)
  set(_pelk_cpp_page ${PELK_MAN_DIR}/man3/pelkqelta-cpp.3)
  file(WRITE ${CMAKE_BINARY_DIR}/doc/Doxyfile.xml
       "@INCLUDE = ${CMAKE_BINARY_DIR}/doc/Doxyfile\nOUTPUT_DIRECTORY = ${_pelk_cpp_xml}\n"
       "GENERATE_HTML = NO\nGENERATE_XML = YES\nXML_PROGRAMLISTING = NO\n")
  add_custom_command(
    OUTPUT ${_pelk_cpp_page}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_pelk_cpp_xml}
    COMMAND ${PELK_DOXYGEN} ${CMAKE_BINARY_DIR}/doc/Doxyfile.xml
    COMMAND ${PELK_PAGE_WRITER_PYTHON} ${CMAKE_SOURCE_DIR}/doc/write_cpp_page.py
            ${_pelk_cpp_xml}/xml ${_pelk_cpp_page} ${PROJECT_VERSION} ${CMAKE_SOURCE_DIR}/include
            ${CMAKE_C_COMPILER}
    DEPENDS ${_pelk_public_headers} ${CMAKE_BINARY_DIR}/doc/Doxyfile
            ${CMAKE_SOURCE_DIR}/doc/write_cpp_page.py ${CMAKE_SOURCE_DIR}/doc/roff_text.py
            ${CMAKE_SOURCE_DIR}/doc/command_rows.py
    COMMENT "Manual page pelkqelta-cpp(3)"
    VERBATIM)
  add_custom_target(pelkqelta-cpp-page ALL DEPENDS ${_pelk_cpp_page})
  install(FILES ${_pelk_cpp_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
elseif(PELK_BUILD_MANPAGES)
  message(STATUS "Manual page pelkqelta-cpp(3): not built (doxygen not found)")
endif()

if(PELK_BUILD_REFERENCE)
  if(NOT PELK_DOXYGEN)
    message(FATAL_ERROR "PELK_BUILD_REFERENCE is ON but doxygen was not found: install the "
                        "Debian package doxygen (scripts/setup does) or configure with "
                        "-DPELK_BUILD_REFERENCE=OFF")
  endif()
  # Any warning (an undocumented export, structure, member or class) fails the build.
  add_custom_command(
    OUTPUT ${PELK_REFERENCE_OUTPUT}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PELK_REFERENCE_OUTPUT}
    COMMAND ${PELK_DOXYGEN} ${CMAKE_BINARY_DIR}/doc/Doxyfile
    DEPENDS ${_pelk_public_headers} ${CMAKE_BINARY_DIR}/doc/Doxyfile
    COMMENT "API reference (Doxygen, warnings as errors)"
    VERBATIM)
  add_custom_target(api-reference ALL DEPENDS ${PELK_REFERENCE_OUTPUT}/html/index.html)
  install(DIRECTORY ${PELK_REFERENCE_OUTPUT}/html/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/reference
          COMPONENT development)
else()
  message(STATUS "The API reference is not built (doxygen not found or PELK_BUILD_REFERENCE=OFF)")
endif()
