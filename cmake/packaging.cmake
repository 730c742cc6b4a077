# Installing and packaging. `cmake --install` (make install) puts the programs,
# trackconv, the device library for other programs (lib/mpu), the manual pages
# and the examples under the prefix, DESTDIR honoured; CPack (make package)
# builds three Debian packages from the same rules, one for each component:
#
#   tools        mpu401-tools: the programs, their pages and the example tune
#   library      libmpu401-1: the shared library that other programs run with
#   development  libmpu401-dev: the header, the static library and the link to
#                the shared one, pkg-config's and CMake's files, the pages of
#                section 3 and the example programs in C
#
# with their run-time dependencies found by dpkg-shlibdeps. Each program's and
# the library's own folder names them for installing; this file adds the
# pages, the documents and the packages.
set(MPU_PACKAGE_NAME mpu401-tools)
set(MPU_LIBRARY_PACKAGE libmpu401-${PROJECT_VERSION_MAJOR})
set(MPU_DEVELOPMENT_PACKAGE libmpu401-dev)
set(MPU_MAINTAINER "The MPU-401 Tools Authors <mpu401-tools@example.org>")
set(MPU_MAN_PAGES torvane.1 kestol.1 varnisto.1 quilber.1 fensira.1 trackconv.1 mpu401.4)
set(MPU_LIBRARY_PAGES libmpu401.3 mpuOpen.3 mpuCommand.3 mpuRead.3 mpuSetMode.3
                      mpuErrorText.3 mpuLibraryVersion.3 mpuReadTimeout.3 mpuConfigure.3)

# Pages are installed compressed, as man finds them; -n leaves the name and the
# time out of the header, so that the same page always gives the same bytes.
find_program(MPU_GZIP gzip REQUIRED)
set(compressedPages)
function(mpu_install_page page component)
    string(REGEX MATCH "[0-9]$" section ${page})
    set(source ${CMAKE_SOURCE_DIR}/man/${page})
    set(copy ${CMAKE_BINARY_DIR}/man/${page})
    add_custom_command(OUTPUT ${copy}.gz
                       COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                       COMMAND ${MPU_GZIP} -9nf ${copy}
                       DEPENDS ${source}
                       COMMENT "Compressing the manual page ${page}"
                       VERBATIM)
    set(compressedPages ${compressedPages} ${copy}.gz PARENT_SCOPE)
    install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${component})
endfunction()
foreach(page IN LISTS MPU_MAN_PAGES)
    mpu_install_page(${page} tools)
endforeach()
# A page of section 3 describes every call that its NAME section names; each
# other name is a link to it, so that `man mpuOpenUart` finds mpuOpen(3).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
foreach(page IN LISTS MPU_LIBRARY_PAGES)
    mpu_install_page(${page} development)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/${page})
    file(STRINGS ${CMAKE_SOURCE_DIR}/man/${page} nameLines REGEX "^\\.(Sh|Nm|Nd)( |$)")
    string(REGEX REPLACE "\\.3$" "" pageName ${page})
    set(inName FALSE)
    foreach(line IN LISTS nameLines)
        if(line MATCHES "^\\.Sh NAME")
            set(inName TRUE)
        elseif(line MATCHES "^\\.(Sh|Nd)")
            set(inName FALSE)
        elseif(inName AND line MATCHES "^\\.Nm ([A-Za-z0-9_]+)" AND
               NOT CMAKE_MATCH_1 STREQUAL pageName)
            set(link ${CMAKE_BINARY_DIR}/man/${CMAKE_MATCH_1}.3.gz)
            file(CREATE_LINK ${page}.gz ${link} SYMBOLIC)
            install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
        endif()
    endforeach()
endforeach()
add_custom_target(manpages ALL DEPENDS ${compressedPages})

# Each package's copyright and changelog, where Debian keeps them.
set(changelog ${CMAKE_BINARY_DIR}/doc/changelog)
configure_file(${CMAKE_SOURCE_DIR}/cmake/changelog.in ${changelog} @ONLY)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${MPU_GZIP} -9nkf ${changelog}
                   DEPENDS ${changelog}
                   VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
set(MPU_PACKAGE_OF_tools ${MPU_PACKAGE_NAME})
set(MPU_PACKAGE_OF_library ${MPU_LIBRARY_PACKAGE})
set(MPU_PACKAGE_OF_development ${MPU_DEVELOPMENT_PACKAGE})
foreach(component IN ITEMS tools library development)
    install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright ${changelog}.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MPU_PACKAGE_OF_${component}}
            COMPONENT ${component})
endforeach()
# The example tune, and the script that wrote it, with the tools; the example
# programs in C with the development files.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MPU_PACKAGE_NAME}/examples
        COMPONENT tools
        PATTERN "*.c" EXCLUDE)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${MPU_DEVELOPMENT_PACKAGE}/examples
        COMPONENT development
        FILES_MATCHING PATTERN "*.c")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${MPU_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "The MPU-401 Tools Authors")
set(CPACK_PACKAGE_CONTACT ${MPU_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools library development)
set(CPACK_DEBIAN_PACKAGE_SOURCE ${MPU_PACKAGE_NAME})
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${MPU_PACKAGE_NAME})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${MPU_LIBRARY_PACKAGE})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${MPU_DEVELOPMENT_PACKAGE})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
# Each description's first line is the package's summary.
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
    "console programs that drive an MPU-401 MIDI interface
Five small programs play a track file (torvane), record one (kestol), show
and send the MIDI bytes passing through the card (varnisto), show what the
card reports (quilber) and reset it (fensira), through a software MPU-401
card that plays and records on JACK or ALSA sequencer ports, or on a virtual
clock. trackconv converts between track files and Standard MIDI Files.")
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
    "MPU device library: drive an MPU-401 MIDI interface
The library that the mpu401-tools programs are built on, for other programs:
it opens the MPU401 device, sends the card its commands and requests and moves
the bytes of its data stream, through a software MPU-401 card that plays and
records on JACK or ALSA sequencer ports, or on a virtual clock.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "MPU device library: development files
What a program in C or C++ needs to drive an MPU-401 MIDI interface through
the MPU device library: the header <mpu401/mpu.h>, the static library and
the link to the shared one, files for pkg-config (mpu401, mpu401-static) and
CMake (find_package(mpu401)), a manual page for every call, and example
programs: a two-track player, a recorder with a metronome, a UART-mode
transposer in a poll loop, messages sent at once and a conductor.")
# A static link (pkg-config --static) names JACK and ALSA through their own
# pkg-config files.
set(developmentDepends "${MPU_LIBRARY_PACKAGE} (= ${PROJECT_VERSION})")
if(JACK_FOUND)
    string(APPEND developmentDepends ", libjack-jackd2-dev | libjack-dev")
endif()
if(ALSA_FOUND)
    string(APPEND developmentDepends ", libasound2-dev")
endif()
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS ${developmentDepends})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# CPack gives a package with a shared library maintainer scripts that call
# ldconfig; Debian wants dpkg's trigger instead, which this script puts in.
set(CPACK_MPU_LIBRARY_PACKAGE ${MPU_LIBRARY_PACKAGE})
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/cmake/ldconfigTrigger.cmake)
include(CPack)
