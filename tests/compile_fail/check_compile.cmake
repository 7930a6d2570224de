cmake_minimum_required(VERSION 3.25)
# Compiles SOURCE with the project's include directories and -Werror.
#   EXPECT=fail: the compile must fail, at the line marked "dropped token", with
#                a nodiscard diagnostic
#   EXPECT=pass: the compile must succeed (the control: the same file is sound)
# Usage: cmake -DCXX=<compiler> -DSOURCE=<file> -DINCLUDES=<dir;...> -DDEFINES=<d;...>
#              -DEXPECT=fail|pass -P check_compile.cmake

set(command ${CXX} -std=c++20 -Wall -Wextra -Wpedantic -Werror -fsyntax-only)
foreach(dir IN LISTS INCLUDES)
    list(APPEND command -I${dir})
endforeach()
foreach(define IN LISTS DEFINES)
    list(APPEND command -D${define})
endforeach()
list(APPEND command ${SOURCE})
execute_process(COMMAND ${command} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
set(output "${out}${err}")
list(JOIN command " " shown)

if(EXPECT STREQUAL "pass")
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "Expected this to compile:\n${shown}\n${output}")
    endif()
elseif(EXPECT STREQUAL "fail")
    if(status EQUAL 0)
        message(FATAL_ERROR "Expected the dropped token to fail the compile:\n${shown}\n${output}")
    endif()
    # The failure must be the dropped token, not some other error.
    get_filename_component(name ${SOURCE} NAME)
    string(REGEX MATCH "${name}:[0-9]+:[0-9]+: (error|warning): [^\n]*nodiscard[^\n]*" found
           "${output}")
    if(found STREQUAL "")
        message(FATAL_ERROR "The compile failed without a nodiscard diagnostic:\n${shown}\n${output}")
    endif()
    string(REGEX MATCH "${name}:([0-9]+):" line "${found}")
    set(line ${CMAKE_MATCH_1})
    file(STRINGS ${SOURCE} lines)
    math(EXPR index "${line} - 1")
    list(GET lines ${index} text)
    if(NOT text MATCHES "dropped token")
        message(FATAL_ERROR "The nodiscard diagnostic is on line ${line}, not on a dropped token:\n"
                            "${text}\n${output}")
    endif()
    message(STATUS "Refused as expected:\n${found}")
else()
    message(FATAL_ERROR "EXPECT must be fail or pass")
endif()
