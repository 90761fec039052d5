# SPDX-License-Identifier: MIT
# The Debian package: `cpack -G DEB` in a build configured with CMAKE_INSTALL_PREFIX=/usr
# (scripts/build-deb.sh does both) packs everything `cmake --install` installs, with the
# dependencies that dpkg-shlibdeps finds from the shared libraries the programs link.
set(ORBFLASH_PACKAGE_MAINTAINER "Orbflash developers <orbflash@users.noreply.github.com>"
  CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbflash)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware updater for USB microcontroller boards")
set(CPACK_PACKAGE_DESCRIPTION "\
Orbflash lists the Teensy boards on the USB bus and uploads Intel HEX or ELF firmware \
to them, rebooting a running board into its bootloader on its own. The package holds \
the window (orbflash), the command-line companion where it is built, the device and \
board libraries with their headers, udev rules that give the user at the seat access \
to the boards, and virtual boards to try everything without hardware.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://github.com/orbflash/orbflash")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORBFLASH_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own shared libraries get a shlibs entry, which also lets dpkg-shlibdeps
# resolve the programs' links to them.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/contrib/debian/postinst ${PROJECT_SOURCE_DIR}/contrib/debian/postrm
  ${PROJECT_SOURCE_DIR}/contrib/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
