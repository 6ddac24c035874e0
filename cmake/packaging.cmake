# What `cmake --install` puts beside the programs so that the desktop knows them, and the Debian
# package that CPack makes of the same installation (scripts/package).
#
#   share/applications/quarn-sync.desktop          the launcher entry (with an "Open on the Web" action)
#   share/icons/hicolor/scalable/apps/             the application's icon
#   share/icons/hicolor/scalable/status/           the status icons the tray and the window show
#   /etc/xdg/autostart/quarn-sync.desktop          starts the program with the desktop session
#   lib/systemd/user/quarn-sync-cli.service        the command-line run as a user service
#   lib/systemd/user/quarn-sync-updater.service    the user-level updater
#
# The autostart entry belongs in the system's configuration folder: under the prefix /usr that is
# /etc, otherwise the prefix's own etc (which a desktop session reads only when it is in
# XDG_CONFIG_DIRS).
include(GNUInstallDirs)

set(QUARN_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
# A malformed command line (2), a session that ended (75) and a refused sign-in (77): the
# command-line run ends with these until the user acts, so a service manager must not start it again.
set(QUARN_CLI_PERMANENT_EXIT_CODES "2 75 77")

install(FILES ${QUARN_PACKAGING_DIR}/desktop/quarn-sync.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${QUARN_PACKAGING_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUARN_AUTOSTART_DIR /etc/xdg/autostart)
else()
  set(QUARN_AUTOSTART_DIR ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart)
endif()
install(FILES ${QUARN_PACKAGING_DIR}/desktop/quarn-sync-autostart.desktop DESTINATION ${QUARN_AUTOSTART_DIR}
        RENAME quarn-sync.desktop)

set(QUARN_INSTALLED_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${QUARN_PACKAGING_DIR}/systemd/quarn-sync-cli.service.in
               ${CMAKE_BINARY_DIR}/generated/quarn-sync-cli.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/generated/quarn-sync-cli.service
              ${QUARN_PACKAGING_DIR}/systemd/quarn-sync-updater.service
        DESTINATION lib/systemd/user)

# The Debian package: `cpack -G DEB` in a build folder configured with the prefix /usr.
set(CPACK_PACKAGE_NAME quarn-sync)
set(CPACK_PACKAGE_VENDOR "Quarn")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client that keeps a folder in sync with the Quarn file service")
set(CPACK_PACKAGE_CONTACT "Quarn Sync developers <sync-dev@example.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries the programs link decide the package's dependencies (dpkg-shlibdeps), never a typed list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# What the programs load at run time rather than link: Qt's window-system plugins and the SVG icon
# engine that draws the status icons.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
# Opening folders, pages and files goes through the desktop's handlers.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${QUARN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# A build folder keeps a copy of the icons beside its programs, where the program looks for them when
# it was not installed.
file(COPY ${QUARN_PACKAGING_DIR}/icons/hicolor DESTINATION ${CMAKE_BINARY_DIR}/share/icons)
