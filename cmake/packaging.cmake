# Installing and packaging. `cmake --install` (make install) puts the programs,
# trackconv, the manual pages and the examples under the prefix, DESTDIR
# honoured; CPack
# (make package) builds a Debian package from the same rules, with its
# run-time dependencies found by dpkg-shlibdeps. Each program's own folder
# names it for installing; this file adds the pages and the package.
include(GNUInstallDirs)

set(MPU_PACKAGE_NAME mpu401-tools)
set(MPU_MAINTAINER "The MPU-401 Tools Authors <mpu401-tools@example.org>")
set(MPU_MAN_PAGES torvane.1 kestol.1 varnisto.1 quilber.1 fensira.1 trackconv.1 mpu401.4)

# Pages are installed compressed, as man finds them; -n leaves the name and the
# time out of the header, so that the same page always gives the same bytes.
find_program(MPU_GZIP gzip REQUIRED)
set(compressedPages)
foreach(page IN LISTS MPU_MAN_PAGES)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${CMAKE_SOURCE_DIR}/man/${page})
    set(copy ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${copy}.gz
                       COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                       COMMAND ${MPU_GZIP} -9nf ${copy}
                       DEPENDS ${source}
                       COMMENT "Compressing the manual page ${page}"
                       VERBATIM)
    list(APPEND compressedPages ${copy}.gz)
    install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${compressedPages})

# The package's copyright and changelog, where Debian keeps them.
set(changelog ${CMAKE_BINARY_DIR}/doc/changelog)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${MPU_GZIP} -9nkf ${changelog}
                   DEPENDS ${changelog}
                   VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${changelog}.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MPU_PACKAGE_NAME})
# The example tune, and the script that wrote it, in the package's doc folder.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MPU_PACKAGE_NAME}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MPU_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The MPU-401 Tools Authors")
set(CPACK_PACKAGE_CONTACT ${MPU_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "console programs that drive an MPU-401 MIDI interface")
# Below the summary line, the package's description.
set(CPACK_PACKAGE_DESCRIPTION
    "Five small programs play a track file (torvane), record one (kestol), show
and send the MIDI bytes passing through the card (varnisto), show what the
card reports (quilber) and reset it (fensira), through a software MPU-401
card that plays and records on JACK or ALSA sequencer ports, or on a virtual
clock. trackconv converts between track files and Standard MIDI Files.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
