# Installation and the Debian package: /usr/bin/updater, the manual page
# updater(1) and the udev rules that let the logged-in user reach the
# modules on USB without root. scripts/package builds the .deb with CPack.
include(GNUInstallDirs)

install(TARGETS updater RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian installs manual pages compressed; -n keeps the file the same from
# one build to the next.
configure_file(${CMAKE_SOURCE_DIR}/packaging/updater.1.in ${CMAKE_BINARY_DIR}/updater.1 @ONLY)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/updater.1.gz
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/updater.1 > ${CMAKE_BINARY_DIR}/updater.1.gz
  DEPENDS ${CMAKE_BINARY_DIR}/updater.1
  VERBATIM)
add_custom_target(updater_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/updater.1.gz)
install(FILES ${CMAKE_BINARY_DIR}/updater.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# udev reads rules from <prefix>/lib/udev/rules.d (not the multiarch
# library directory). The number puts them before 73-seat-late.rules, which
# turns the uaccess tag into an access list for the logged-in user.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-updater.rules DESTINATION lib/udev/rules.d)

set(CPACK_PACKAGE_NAME updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvanta")
set(CPACK_PACKAGE_CONTACT "Updater maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "maintenance tool for Corvanta's programmable instrument modules")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Finds the modules attached to a host (USB, TCP/IP, behind a routing module),
lists and fetches firmware builds from the update server into a local store,
writes firmware (BIRD files) into a module, recovers a module through its
processor's boot loader, and checks BIRD files. The udev rules give the user
logged in at the machine access to the modules on USB.")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The library dependencies come from the binary (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/postinst
  ${CMAKE_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
