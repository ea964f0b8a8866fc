# Debian packages through CPack, one per install component (cmake/PelkInstall.cmake):
#   libpelkqelta       runtime      libpelkqelta.so
#   libpelkqelta-dev   development  headers, pkg-config file, CMake package, example sources
#   pelkqelta-tools    tools        qelta, qelta-hub, qelta-proxy, the packet-analyser dissector
# The Python module (component python) is not packaged.
# Built by a packager as
#   cmake -S . -B build-deb -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
#         -DPELK_BUILD_TESTS=OFF -DPELK_BUILD_BENCH=OFF -DPELK_BUILD_PYTHON=OFF
#   cmake --build build-deb && (cd build-deb && cpack -G DEB)
# dpkg-shlibdeps computes the dependencies on Debian's runtime packages. The library has no
# soname, so no shlibs file can describe it: the packages that need it depend on it by name and
# exact version instead.
set(CPACK_PACKAGE_NAME pelkqelta)
set(CPACK_PACKAGE_VENDOR "The libpelkqelta developers")
set(CPACK_PACKAGE_CONTACT "libpelkqelta developers <pelkqelta@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description below starts with its own synopsis line. CPack puts the package
# summary in front of it unless the summary is CPack's own default, so it is left at that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(_pelk_deb_version "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libpelkqelta)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "client library for the networked sensor hub\nlibpelkqelta.so, a C interface for reading and writing a hub's settings and\nreceiving its sample streams.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libpelkqelta-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libpelkqelta (= ${_pelk_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "client library for the networked sensor hub - development files\nThe public header, the pkg-config file, the CMake package and example programs\nof libpelkqelta.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME pelkqelta-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libpelkqelta (= ${_pelk_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tools and simulator for the networked sensor hub\nqelta drives a hub from the shell; qelta-hub simulates a hub on a machine\nwithout one; qelta-proxy records what passes between applications and a hub.")

include(CPack)
