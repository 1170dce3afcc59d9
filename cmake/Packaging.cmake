# The Debian package: `cpack --config flashloader-cpack.cmake` in a configured
# build tree (scripts/package makes one from a clean tree) writes flashloader_<version>_<arch>.deb of what
# `cmake --install` puts in place, installed under /usr. Its dependencies are
# found by dpkg-shlibdeps from the binaries; the link's soname gets a shlibs
# entry, and ldconfig runs on install.
if(WIN32)
  return()
endif()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME flashloader)
set(CPACK_PACKAGE_VERSION ${FLASHLOADER_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrades the firmware of process controllers on an RS-485 bus")
set(CPACK_PACKAGE_DESCRIPTION
  "flashloader lists the serial ports, discovers the process controllers on each
RS-485 bus and upgrades their firmware, which it carries, one zone at a time:
settings backup, boot loader, firmware download, reconnect, settings restore.
It upgrades every bus of a plant at once, unattended, with a JSON report, and
finishes an interrupted upgrade when run again.
.
The package also holds bussim, a simulator of the bus and its devices with
sample scenarios, to try the program without hardware, and libtarbuslink, the
program's MS/TP link layer for other programs.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${FLASHLOADER_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The loader's cache is updated by libc's trigger (CPack's own postinst and
# postrm call ldconfig as well).
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/dist/triggers)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Under CPack's own name the configuration would make a target "package",
# the firmware package's library: cpack is given this name instead.
set(CPACK_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/flashloader-cpack.cmake)
set(CPACK_SOURCE_OUTPUT_CONFIG_FILE ${PROJECT_BINARY_DIR}/flashloader-cpack-source.cmake)
include(CPack)
