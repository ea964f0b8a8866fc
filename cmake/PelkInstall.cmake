# What `cmake --install` puts where, split into components so that packages can be cut along
# them (cpack, cmake/PelkPackaging.cmake):
#   runtime      libpelkqelta.so, what applications load
#   development  the public headers (pelkqelta.h, pelkqelta.hpp), pkg-config file, CMake package,
#                the example sources (share/doc/pelkqelta/examples) and the man3 pages
#   tools        qelta and qelta-hub, and their man1 pages
#   python       the Python module
# A new install rule names one of these with COMPONENT (a rule without one lands in
# "Unspecified", which no package holds). The Debian packages take runtime, development and
# tools (CPACK_COMPONENTS_ALL in cmake/PelkPackaging.cmake).
include(CMakePackageConfigHelpers)

install(FILES include/pelkqelta.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The header-only C++ interface, beside the C header it builds on.
install(FILES include/pelkqelta.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY include/pelkqelta DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.hpp")
install(TARGETS pelkqelta EXPORT pelkqeltaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT pelkqeltaTargets NAMESPACE pelkqelta::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta COMPONENT development)

configure_package_config_file(cmake/pelkqeltaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta COMPONENT development)

# The pkg-config file finds the prefix from its own place, so the tree stays usable wherever
# it is installed (cmake --install --prefix, DESTDIR, a copied tree).
set(PELK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(PELK_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH _pelk_up /pelk-prefix/${PELK_PC_DIR} /pelk-prefix)
  string(REGEX REPLACE "/$" "" _pelk_up "${_pelk_up}")
  set(PELK_PC_PREFIX "\${pcfiledir}/${_pelk_up}")
endif()
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(PELK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(PELK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(cmake/pelkqelta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pelkqelta.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkqelta.pc DESTINATION ${PELK_PC_DIR}
        COMPONENT development)

if(PELK_BUILD_TOOLS)
  # Installed programs that load libpelkqelta.so find it beside them (bin/../lib), so a private
  # prefix needs no LD_LIBRARY_PATH; a new such program goes into _pelk_loading_programs. Where
  # the library lands in a directory the loader searches anyway (/usr on Debian), no run path
  # is recorded. qelta-hub links the library's code statically and needs none.
  set(_pelk_loading_programs qelta)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(_pelk_rpath "${CMAKE_INSTALL_LIBDIR}")
  else()
    file(RELATIVE_PATH _pelk_rpath /pelk-prefix/${CMAKE_INSTALL_BINDIR}
         /pelk-prefix/${CMAKE_INSTALL_LIBDIR})
    set(_pelk_rpath "$ORIGIN/${_pelk_rpath}")
  endif()
  if(NOT "${CMAKE_INSTALL_FULL_LIBDIR}" IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES)
    set_target_properties(${_pelk_loading_programs} PROPERTIES INSTALL_RPATH "${_pelk_rpath}")
  endif()
  install(TARGETS qelta qelta-hub RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
