# The layer check over a small tree with one include of each kind it must refuse, and some it
# must let pass: the findings are exactly the expected ones.
#   cmake -DCHECK=include_layers.cmake -DFIXTURE=<fixture/src> -P include_layers_fixture_test.cmake
cmake_minimum_required(VERSION 3.25)

set(expected
    [[companion/C.cpp: includes "app/A.h": companion -> app runs up]]
    [[companion/C.cpp: includes "app/Window.h": companion -> app runs up]]
    [[companion/C.cpp: includes "helpers/viewcaster/V.h": a helper program's folder]]
    [[companion/C.cpp: includes "updates/U.h": companion -> updates runs sideways and is not listed]]
    [[helpers/keystore/Up.h: includes "helpers/keystore/keycrate/Own.h": another helper's folder]]
    [[helpers/keystore/keycrate/main.cpp: includes "app/A.h": a helper program takes no component or application code]]
    [[helpers/keystore/keycrate/main.cpp: includes "helpers/viewcaster/V.h": another helper's folder]]
    [[newfolder/N.h: the folder 'newfolder' has no layer in include_layers.cmake]]
    [[platform/y/Up.h: includes "localization/L.h": platform -> localization runs up]])

execute_process(COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${FIXTURE}" -P "${CHECK}"
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
    message(FATAL_ERROR "the check passed a tree whose includes break the layers:\n${output}")
endif()
string(REGEX MATCHALL "finding: [^\n]*" lines "${output}")
set(found "")
foreach(line IN LISTS lines)
    string(REPLACE "finding: " "" line "${line}")
    list(APPEND found "${line}")
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
    list(JOIN expected "\n  " want)
    list(JOIN found "\n  " got)
    message(FATAL_ERROR "findings differ\nexpected:\n  ${want}\nfound:\n  ${got}\nall output:\n${output}")
endif()
if(NOT output MATCHES "the listed arrow 'recovery -> supervision' is no longer used")
    message(FATAL_ERROR "an unused listed arrow was not named:\n${output}")
endif()
message(STATUS "the check refuses each wrong include of the fixture and nothing else")
