# viewcaster links only what a helper program may: the common code, the platform layer but its
# bundle reader, the localization catalog and its own libraries; nothing of libplist, in its link
# closure or among the shared libraries the built program needs.
#   cmake -DLINKS=<viewcaster-links.txt> -DPROGRAM=<bin/viewcaster> -DREADELF=<readelf> -P viewcaster_links_test.cmake
cmake_minimum_required(VERSION 3.25)

set(allowed "^vessik_(common|proc|platform_[a-z0-9_]+|localization_catalog|viewcaster_[a-z_]+)$")
set(refused "^vessik_platform_bundle$")

file(STRINGS "${LINKS}" links)
if(NOT links)
    message(FATAL_ERROR "no links recorded in ${LINKS}")
endif()
set(problems "")
foreach(link IN LISTS links)
    if(link MATCHES "^vessik_" AND (NOT link MATCHES "${allowed}" OR link MATCHES "${refused}"))
        list(APPEND problems "links ${link}")
    elseif(link MATCHES "[Pp][Ll][Ii][Ss][Tt]")
        list(APPEND problems "links ${link}")
    endif()
endforeach()

execute_process(COMMAND "${READELF}" -d "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE dynamic ERROR_VARIABLE dynamic)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf cannot read ${PROGRAM}:\n${dynamic}")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*" needed "${dynamic}")
if(NOT needed)
    message(FATAL_ERROR "no shared libraries listed for ${PROGRAM}:\n${dynamic}")
endif()
foreach(line IN LISTS needed)
    if(line MATCHES "[Pp][Ll][Ii][Ss][Tt]")
        list(APPEND problems "needs ${line}")
    endif()
endforeach()

if(problems)
    list(JOIN problems "\n  " list)
    message(FATAL_ERROR "viewcaster takes in what is not a helper program's:\n  ${list}")
endif()
list(LENGTH links count)
message(STATUS "viewcaster links ${count} libraries, none of the host application's")
