# Installation layout and the Debian package (cpack -G DEB in a release build).
# Installing builds the installed target alone (scripts/package.sh builds it),
# not every test of the build tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)

install(TARGETS korvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS packaging/korvane-setup DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES db/seed.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane/db)
install(DIRECTORY machine/shell DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane/machine
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# The browser console, when it was built (scripts/package.sh builds it first).
install(DIRECTORY web/dist/ DESTINATION ${CMAKE_INSTALL_DATADIR}/korvane/web OPTIONAL)
install(FILES packaging/config.yml DESTINATION /etc/korvane)
install(FILES packaging/korvane.service DESTINATION /lib/systemd/system)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/man/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/man/korvane-setup.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_BINARY_DIR}/korvane@.service DESTINATION /lib/systemd/system)

# The manual pages, compressed as policy wants them.
foreach(page korvane.1 korvane-setup.8)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${page})
  file(COPY ${CMAKE_SOURCE_DIR}/packaging/man/${page} DESTINATION ${CMAKE_BINARY_DIR}/man)
  execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/man/${page})
endforeach()

# korvane@NAME.service: the unit for one of several instances on a host, each
# with /etc/korvane/NAME.yml and the state directory /var/lib/korvane/NAME
# (its configuration names its own port, known-hosts and recording-dir there).
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/korvane.service)
file(READ ${CMAKE_SOURCE_DIR}/packaging/korvane.service unit)
string(REPLACE "Description=Korvane operations console" "Description=Korvane operations console (%i)" unit "${unit}")
string(REPLACE "-e /etc/korvane/config.yml" "-e /etc/korvane/%i.yml" unit "${unit}")
string(REPLACE "WorkingDirectory=/var/lib/korvane" "WorkingDirectory=/var/lib/korvane/%i" unit "${unit}")
string(REPLACE "StateDirectory=korvane" "StateDirectory=korvane/%i" unit "${unit}")
file(WRITE ${CMAKE_BINARY_DIR}/korvane@.service "${unit}")

# The changelog of a native package, compressed as policy wants it.
file(WRITE ${CMAKE_BINARY_DIR}/changelog
  "korvane (${PROJECT_VERSION}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- Korvane developers <dev@korvane.invalid>  Mon, 21 Dec 2026 00:00:00 +0000\n")
execute_process(COMMAND gzip -9nf ${CMAKE_BINARY_DIR}/changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Korvane developers <dev@korvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "web-based operations console server")
set(CPACK_PACKAGE_DESCRIPTION "Korvane serves a browser console for operators: terminals, files and\nscripts on Linux machines over SSH, a console for MySQL databases, and\naccounts, roles and resources that decide what each operator may do.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, openssl")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server, mariadb-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
