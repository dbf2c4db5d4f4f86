# "cpack -G DEB" in a build tree makes one Debian package of what
# "cmake --install" installs. Its run-time dependencies are read off the
# programs by dpkg-shlibdeps, so they follow what the build links.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The VELTRA monitor developers")
set(CPACK_PACKAGE_CONTACT "The VELTRA monitor developers <developers@veltra.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Debian wants the long description in lines of at most 80 characters.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "A desktop program with which an operator watches and drives one\n"
  "networked VELTRA digital I/O unit over Modbus/TCP: 16 contact inputs\n"
  "with counters, 8 relay outputs and 2 transistor outputs. With the unit\n"
  "simulator veltra-unitsim and the command-line client veltra-cli for\n"
  "scripts and diagnostics.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
