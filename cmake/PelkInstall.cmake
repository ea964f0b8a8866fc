# Installs the header, the shared object, a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

install(FILES include/pelkqelta.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The header-only C++ interface, beside the C header it builds on.
install(FILES include/pelkqelta.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(DIRECTORY include/pelkqelta DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development
        FILES_MATCHING PATTERN "*.hpp")
install(TARGETS pelkqelta EXPORT pelkqeltaTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT pelkqeltaTargets NAMESPACE pelkqelta::
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta)

configure_package_config_file(cmake/pelkqeltaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/pelkqeltaConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/pelkqelta)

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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkqelta.pc
        DESTINATION ${PELK_PC_DIR})
