# Debian packages with CPack: `cpack -G DEB` in a tree configured with
# -DORVOPLAYBACK_DEB_PACKAGE=ON and the prefix /usr (the deb preset does both).
# Each install component becomes one package:
#   OrvoPlayback_Runtime                liborvoplayback1
#   OrvoPlayback_Development            liborvoplayback-dev (the test kit too)
#   OrvoPlayback_GStreamer              liborvoplaybackgstreamer1
#   OrvoPlayback_GStreamer_Development  liborvoplayback-gstreamer-dev
#   OrvoPlayback_Mpris                  liborvoplaybackmpris1
#   OrvoPlayback_Mpris_Development      liborvoplayback-mpris-dev
#   OrvoPlayback_Demo                   orvoplayback-demo
# A runtime package is named after its library's SONAME, as Debian's policy asks.
# The components' development files are packages of their own: a -dev package
# depends on the runtime of every library it links to, and the core's must not
# bring GStreamer or GIO.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "ORVOPLAYBACK_DEB_PACKAGE needs CMAKE_INSTALL_PREFIX=/usr "
                        "(it is ${CMAKE_INSTALL_PREFIX}); use the deb preset")
endif()
if(NOT CMAKE_SKIP_INSTALL_RPATH)
    message(FATAL_ERROR "ORVOPLAYBACK_DEB_PACKAGE needs CMAKE_SKIP_INSTALL_RPATH=ON: "
                        "Debian's libraries live in the linker's own directories")
endif()
set(ORVOPLAYBACK_DEB_MAINTAINER
    "OrvoPlayback maintainers <maintainers@users.noreply.c-seed-5b230a4e.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(deb_dir ${PROJECT_SOURCE_DIR}/cmake/deb)
set(deb_components OrvoPlayback_Runtime OrvoPlayback_Development)
set(OrvoPlayback_Runtime_PACKAGE liborvoplayback1)
set(OrvoPlayback_Development_PACKAGE liborvoplayback-dev)
if(ORVOPLAYBACK_HAS_GSTREAMER)
    list(APPEND deb_components OrvoPlayback_GStreamer OrvoPlayback_GStreamer_Development)
    set(OrvoPlayback_GStreamer_PACKAGE liborvoplaybackgstreamer1)
    set(OrvoPlayback_GStreamer_Development_PACKAGE liborvoplayback-gstreamer-dev)
endif()
if(ORVOPLAYBACK_HAS_MPRIS)
    list(APPEND deb_components OrvoPlayback_Mpris OrvoPlayback_Mpris_Development)
    set(OrvoPlayback_Mpris_PACKAGE liborvoplaybackmpris1)
    set(OrvoPlayback_Mpris_Development_PACKAGE liborvoplayback-mpris-dev)
endif()
if(TARGET orvo-playback-demo)
    list(APPEND deb_components OrvoPlayback_Demo)
    set(OrvoPlayback_Demo_PACKAGE orvoplayback-demo)
endif()

# The changelog's latest entry names the version being packaged.
file(STRINGS ${deb_dir}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^orvoplayback \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "cmake/deb/changelog starts with '${changelog_head}'; "
                        "its latest entry must be for ${PROJECT_VERSION}")
endif()
find_program(ORVOPLAYBACK_GZIP gzip REQUIRED)
set(changelog_gz ${PROJECT_BINARY_DIR}/deb/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/deb)
# -n: no name or time stamp in the archive, so that packages build reproducibly.
execute_process(COMMAND ${ORVOPLAYBACK_GZIP} -9nc ${deb_dir}/changelog
                OUTPUT_FILE ${changelog_gz} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${deb_dir}/changelog)

# Every package carries the copyright and the changelog, and its lintian
# overrides where it has some.
foreach(component IN LISTS deb_components)
    set(package ${${component}_PACKAGE})
    install(FILES ${deb_dir}/copyright ${changelog_gz}
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
        COMPONENT ${component})
    if(EXISTS ${deb_dir}/${package}.lintian-overrides)
        install(FILES ${deb_dir}/${package}.lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
            RENAME ${package}
            COMPONENT ${component})
    endif()
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvoplayback)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVOPLAYBACK_DEB_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ${deb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVOPLAYBACK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SOURCE orvoplayback)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# dpkg's ldconfig trigger instead of CPack's maintainer scripts.
set(CPACK_POST_BUILD_SCRIPTS ${deb_dir}/LdconfigTrigger.cmake)
# Each package's Description is its component's own: a synopsis, then the text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
# Dependencies on other packages from dpkg-shlibdeps; on this project's own
# libraries, which no installed package provides yet, from the components'
# DEPENDS below, at the exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${PROJECT_BINARY_DIR}/src ${PROJECT_BINARY_DIR}/gstreamer ${PROJECT_BINARY_DIR}/mpris)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# A shlibs file, so that an application's own package gets "liborvoplayback1
# (>= the version it was built with)" from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_ORVOPLAYBACK_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_ORVOPLAYBACK_RUNTIME_DESCRIPTION
    "coordinator of the players of several music services
OrvoPlayback coordinates the players of several music services in one
application: one published playback state, one audio session. This package
holds the shared libraries: the coordinator and its dependency container.")
set(CPACK_DEBIAN_ORVOPLAYBACK_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_ORVOPLAYBACK_DEVELOPMENT_DEPENDS OrvoPlayback_Runtime)
set(CPACK_DEBIAN_ORVOPLAYBACK_DEVELOPMENT_DESCRIPTION
    "coordinator of the players of several music services - development files
OrvoPlayback coordinates the players of several music services in one
application. This package holds the headers, the CMake package, the pkg-config
file, the test kit (a static library with a fake player and a recording audio
session) and the ThreadSanitizer suppressions for applications.")

set(CPACK_DEBIAN_ORVOPLAYBACK_GSTREAMER_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_ORVOPLAYBACK_GSTREAMER_DEPENDS OrvoPlayback_Runtime)
set(CPACK_DEBIAN_ORVOPLAYBACK_GSTREAMER_DESCRIPTION
    "GStreamer player for OrvoPlayback
A player for the OrvoPlayback coordinator over GStreamer's playbin: local files
and HTTP streams, to the sound card or to a WAV file.")
# playbin and the audio elements (base), WAV and HTTP (good) are plugins, which
# dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_ORVOPLAYBACK_GSTREAMER_PACKAGE_RECOMMENDS
    "gstreamer1.0-plugins-base, gstreamer1.0-plugins-good")
set(CPACK_DEBIAN_ORVOPLAYBACK_GSTREAMER_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_ORVOPLAYBACK_GSTREAMER_DEVELOPMENT_DEPENDS
    OrvoPlayback_Development OrvoPlayback_GStreamer)
set(CPACK_DEBIAN_ORVOPLAYBACK_GSTREAMER_DEVELOPMENT_DESCRIPTION
    "GStreamer player for OrvoPlayback - development files
The headers, CMake targets and pkg-config file of the GStreamer player for the
OrvoPlayback coordinator, and its sanitizer suppressions. Building against it
needs no GStreamer development files.")

set(CPACK_DEBIAN_ORVOPLAYBACK_MPRIS_PACKAGE_SECTION libs)
set(CPACK_COMPONENT_ORVOPLAYBACK_MPRIS_DEPENDS OrvoPlayback_Runtime)
set(CPACK_DEBIAN_ORVOPLAYBACK_MPRIS_DESCRIPTION
    "MPRIS bridge for OrvoPlayback
Puts an OrvoPlayback coordinator on the desktop's media controls: it exports
the coordinator as an MPRIS player on the D-Bus session bus.")
set(CPACK_DEBIAN_ORVOPLAYBACK_MPRIS_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_ORVOPLAYBACK_MPRIS_DEVELOPMENT_DEPENDS
    OrvoPlayback_Development OrvoPlayback_Mpris)
set(CPACK_DEBIAN_ORVOPLAYBACK_MPRIS_DEVELOPMENT_DESCRIPTION
    "MPRIS bridge for OrvoPlayback - development files
The header, CMake targets and pkg-config file of the MPRIS bridge for the
OrvoPlayback coordinator. Building against it needs no GLib development files.")

set(CPACK_DEBIAN_ORVOPLAYBACK_DEMO_PACKAGE_SECTION sound)
set(CPACK_COMPONENT_ORVOPLAYBACK_DEMO_DEPENDS OrvoPlayback_Runtime)
if(ORVOPLAYBACK_HAS_GSTREAMER)
    list(APPEND CPACK_COMPONENT_ORVOPLAYBACK_DEMO_DEPENDS OrvoPlayback_GStreamer)
endif()
if(ORVOPLAYBACK_HAS_MPRIS)
    list(APPEND CPACK_COMPONENT_ORVOPLAYBACK_DEMO_DEPENDS OrvoPlayback_Mpris)
endif()
set(CPACK_DEBIAN_ORVOPLAYBACK_DEMO_DESCRIPTION
    "demo of the OrvoPlayback coordinator
Two simulated music-service players on a virtual clock, driven by a script,
and real audio files through the GStreamer player with --music.")

include(CPack)
