# Installation on a Linux desktop: the two programs, the desktop entry with its icon and
# metadata, the manual pages and the shell completions; and a Debian package of them all.
include(GNUInstallDirs)

set(KORVEX_APP_ID example.korvex.Korvex)

configure_file(docs/korvex-cli.1.in man/korvex-cli.1 @ONLY)
configure_file(docs/korvex.1.in man/korvex.1 @ONLY)
configure_file(Resources/linux/${KORVEX_APP_ID}.metainfo.xml.in ${KORVEX_APP_ID}.metainfo.xml @ONLY)

install(TARGETS Korvex korvex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES Resources/linux/${KORVEX_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY Resources/linux/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_BINARY_DIR}/${KORVEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/man/korvex-cli.1 ${PROJECT_BINARY_DIR}/man/korvex.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/korvex-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvex-cli)
install(FILES completions/_korvex-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES docs/copyright docs/korvex-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvex)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvex)
set(CPACK_PACKAGE_VERSION "${KORVEX_VERSION}")
set(CPACK_PACKAGE_VENDOR "Ardevo Audio")
set(CPACK_PACKAGE_CONTACT "Ardevo Audio <${KORVEX_CONTACT_EMAIL}>")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KORVEX_WEB_ADDRESS}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "finds glitches in recorded sine test tones")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Korvex checks recordings of a sine test tone for dropped or repeated samples,
clicks and other discontinuities, and writes test tones. The package holds the
window (Korvex) and the command line (korvex-cli), with JSON and JUnit reports
for batch work and continuous integration.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The framework opens the X libraries at run time, where dpkg-shlibdeps cannot see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrender1, libxrandr2")
# Show Log opens the log with xdg-open.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
