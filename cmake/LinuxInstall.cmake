# Installation on a Linux desktop: the two programs, the desktop entries with their icon and
# metadata, the manual pages and the shell completions; and a Debian package of them all.
include(GNUInstallDirs)

# The desktop's name for the program: the reverse of the project's domain (korvex.example.org)
# and the command. Desktop entry, metadata and icons all carry it.
set(KORVEX_APP_ID org.example.korvex.korvex)

find_program(KORVEX_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KORVEX_GZIP gzip REQUIRED)

configure_file(docs/korvex-cli.1.in man/korvex-cli.1 @ONLY)
configure_file(docs/korvex.1.in man/korvex.1 @ONLY)
configure_file(docs/copyright.in doc/copyright @ONLY)
configure_file(Resources/linux/${KORVEX_APP_ID}.metainfo.xml.in ${KORVEX_APP_ID}.metainfo.xml @ONLY)

# The package's changelog is kept by hand; its newest entry must be this version.
file(STRINGS docs/changelog KORVEX_CHANGELOG_HEAD LIMIT_COUNT 1)
if(NOT KORVEX_CHANGELOG_HEAD MATCHES "^korvex \\(${KORVEX_VERSION}\\) ")
    message(FATAL_ERROR "docs/changelog starts with '${KORVEX_CHANGELOG_HEAD}', not with version ${KORVEX_VERSION}")
endif()

# Manual pages and the changelog are installed compressed, without a name or time in the
# gzip header, so that two builds give the same bytes.
configure_file(docs/changelog doc/changelog COPYONLY)
set(KORVEX_COMPRESSED_DOCS)
foreach(document man/korvex-cli.1 man/korvex.1 doc/changelog)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${document}.gz
        COMMAND ${KORVEX_GZIP} -9 -n -k -f ${PROJECT_BINARY_DIR}/${document}
        DEPENDS ${PROJECT_BINARY_DIR}/${document}
        VERBATIM)
    list(APPEND KORVEX_COMPRESSED_DOCS ${PROJECT_BINARY_DIR}/${document}.gz)
endforeach()

# The icon at each size the desktop asks for, rendered from its one drawing.
set(KORVEX_ICON_SOURCE ${PROJECT_SOURCE_DIR}/Resources/linux/${KORVEX_APP_ID}.svg)
set(KORVEX_ICONS)
foreach(size 16 24 32 48 64 128 256)
    set(output ${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${KORVEX_APP_ID}.png)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
        COMMAND ${KORVEX_RSVG_CONVERT} --width ${size} --height ${size} --output ${output} ${KORVEX_ICON_SOURCE}
        DEPENDS ${KORVEX_ICON_SOURCE}
        VERBATIM)
    list(APPEND KORVEX_ICONS ${output})
endforeach()

add_custom_target(korvex_desktop_files ALL DEPENDS ${KORVEX_COMPRESSED_DOCS} ${KORVEX_ICONS})

install(TARGETS Korvex korvex-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES Resources/linux/${KORVEX_APP_ID}.desktop Resources/linux/${KORVEX_APP_ID}.check.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${PROJECT_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${KORVEX_ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_BINARY_DIR}/${KORVEX_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_BINARY_DIR}/man/korvex-cli.1.gz ${PROJECT_BINARY_DIR}/man/korvex.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES completions/korvex-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME korvex-cli)
install(FILES completions/_korvex-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvex)
install(FILES docs/korvex-alerts.yml DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/korvex)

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
