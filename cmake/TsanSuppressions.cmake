# ThreadSanitizer reads one suppressions file, so applications get one:
# share/orvoplayback/orvoplayback-tsan.supp joins the lists of the components this
# build has. The core needs none (its headers annotate what TSan cannot see);
# the file is installed even then, so that the same TSAN_OPTIONS work everywhere.
# A component's list that is not there yet is left out.
set(orvo_tsan_parts "")
if(ORVOPLAYBACK_HAS_GSTREAMER)
    list(APPEND orvo_tsan_parts gstreamer/share/orvoplayback-gstreamer-tsan.supp)
endif()
if(ORVOPLAYBACK_HAS_MPRIS)
    list(APPEND orvo_tsan_parts mpris/share/orvoplayback-mpris-tsan.supp)
endif()

set(orvo_tsan_text
    "# ThreadSanitizer suppressions for a program that uses OrvoPlayback and its\n"
    "# components, all in one file (TSan reads one):\n"
    "#   TSAN_OPTIONS=suppressions=<prefix>/share/orvoplayback/orvoplayback-tsan.supp\n"
    "# Made when the library was built, from the lists of the components it has.\n")
foreach(part IN LISTS orvo_tsan_parts)
    set(file ${PROJECT_SOURCE_DIR}/${part})
    if(EXISTS ${file})
        file(READ ${file} content)
        get_filename_component(name ${part} NAME)
        string(APPEND orvo_tsan_text "\n# ---- ${name}\n${content}")
        set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    endif()
endforeach()
string(JOIN "" orvo_tsan_text ${orvo_tsan_text})
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/share/orvoplayback-tsan.supp
     CONTENT "${orvo_tsan_text}" @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/share/orvoplayback-tsan.supp
    DESTINATION ${CMAKE_INSTALL_DATADIR}/orvoplayback
    COMPONENT OrvoPlayback_Development)
