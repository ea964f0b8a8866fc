# What `cmake --install` puts where, split into components so that packages can be cut along
# them (the Debian packages in debian/ hold one component each):
#   runtime      libpelkqelta.so, what applications load
#   development  the public headers (pelkqelta.h, pelkqelta.hpp), pkg-config file, CMake package,
#                the example sources (share/doc/pelkqelta/examples) and the man3 pages
#   tools        qelta, qelta-hub, qelta-proxy and qelta-bridge, the dissector (in Wireshark's Lua
#                plugin directory) and its schema, and their man1 pages
#   python       the Python module, qelta-view and the Python examples
# A new install rule names one of these with COMPONENT (a rule without one lands in
# "Unspecified", which no package holds, and the package build fails on it).
include(CMakePackageConfigHelpers)

install(FILES include/pelkqelta.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The header-only C++ interface, beside the C header it builds on.
install(FILES include/pelkqelta.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY include/pelkqelta DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.hpp")
# The target names its installed include directory itself (src/CMakeLists.txt).
install(TARGETS pelkqelta EXPORT pelkqeltaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime)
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

# The pkg-config file, in one of two forms chosen by the prefix it is installed into (which
# `cmake --install --prefix` may change). Under /usr, the distribution's prefix whose files are
# never moved, it names its directories outright, so that pkg-config recognises the compiler's
# own (/usr/include, /usr/lib/<multiarch>) and leaves them out of its output. Under any other
# prefix it finds the prefix from its own place, so the tree stays usable wherever it is
# installed (a private prefix, DESTDIR, a copied tree).
set(PELK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH _pelk_up /pelk-prefix/${PELK_PC_DIR} /pelk-prefix)
string(REGEX REPLACE "/$" "" _pelk_up "${_pelk_up}")
foreach(form usr relocatable)
  if(form STREQUAL "usr")
    set(PELK_PC_PREFIX /usr)
  else()
    set(PELK_PC_PREFIX "\${pcfiledir}/${_pelk_up}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(PELK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(PELK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file(cmake/pelkqelta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-${form}/pelkqelta.pc
                 @ONLY)
endforeach()
if(IS_ABSOLUTE "${PELK_PC_DIR}")
  set(_pelk_pc_destination "${PELK_PC_DIR}")
else()
  set(_pelk_pc_destination "\${CMAKE_INSTALL_PREFIX}/${PELK_PC_DIR}")
endif()
install(CODE "
  string(REGEX REPLACE \"/+$\" \"\" _pelk_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(_pelk_prefix STREQUAL \"/usr\")
    set(_pelk_pc_form usr)
  else()
    set(_pelk_pc_form relocatable)
  endif()
  file(INSTALL DESTINATION \"${_pelk_pc_destination}\" TYPE FILE
       FILES \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig-\${_pelk_pc_form}/pelkqelta.pc\")"
  COMPONENT development)

if(PELK_BUILD_TOOLS)
  # Installed programs that load libpelkqelta.so find it beside them (bin/../lib), so a private
  # prefix needs no LD_LIBRARY_PATH; a new such program goes into _pelk_loading_programs. Where
  # the library lands in a directory the loader searches anyway (/usr on Debian), no run path
  # is recorded. qelta-hub links the library's code statically and needs none.
  set(_pelk_loading_programs qelta qelta-bridge)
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
  install(TARGETS qelta-bridge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
