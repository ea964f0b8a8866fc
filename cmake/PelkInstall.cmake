# Installs the header, the shared object, a pkg-config file and a CMake package.
include(CMakePackageConfigHelpers)

install(FILES include/pelkqelta.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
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

configure_file(cmake/pelkqelta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/pelkqelta.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/pelkqelta.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
