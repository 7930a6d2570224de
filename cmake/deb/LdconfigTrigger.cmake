# Run by cpack after it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack
# gives a package with a shared library in /usr/lib maintainer scripts that call
# ldconfig; Debian asks for dpkg's ldconfig trigger instead, which runs it once
# for all the packages of a dpkg run. Each such package is remade with the
# trigger in place of the two scripts.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.deb$")
        continue()
    endif()
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND ${DPKG_DEB} --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
    if(EXISTS ${tree}/DEBIAN/postinst)
        file(READ ${tree}/DEBIAN/postinst postinst)
        file(READ ${tree}/DEBIAN/postrm postrm)
        # Only CPack's own scripts, which do nothing else.
        string(REGEX REPLACE "[ \t\n]+" " " postinst "${postinst}")
        string(REGEX REPLACE "[ \t\n]+" " " postrm "${postrm}")
        if(NOT postinst STREQUAL "#!/bin/sh set -e if [ \"$1\" = \"configure\" ]; then ldconfig fi "
           OR NOT postrm STREQUAL "#!/bin/sh set -e if [ \"$1\" = \"remove\" ]; then ldconfig fi ")
            message(FATAL_ERROR "${package}: maintainer scripts other than CPack's ldconfig calls")
        endif()
        file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
        file(WRITE ${tree}/DEBIAN/triggers "activate-noawait ldconfig\n")
        execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zgzip --build ${tree} ${package}
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
    endif()
    file(REMOVE_RECURSE ${tree})
endforeach()
