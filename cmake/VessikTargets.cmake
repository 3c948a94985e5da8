option(VESSIK_WERROR "Treat warnings in the project's own code as errors (CI turns it on)" OFF)

# Shared settings for the project's own targets; with VESSIK_WERROR their warnings are errors.
function(vessik_target_defaults target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
        -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
    if(VESSIK_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    target_compile_definitions(${target} PRIVATE _GNU_SOURCE)
endfunction()

# A library of ours: vessik_library(name SOURCES... [LINKS...]) with the repository's src/ on the include path.
function(vessik_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PUBLIC ${ARG_LINKS})
    vessik_target_defaults(${name})
endfunction()

# A helper program or the application: lands in build/bin.
function(vessik_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
    vessik_target_defaults(${name})
    vessik_sign_after_build(${name})
endfunction()

# A helper started once per request: start-up is most of its cost, so it carries the parts of the
# C++ runtime and libgcc it uses instead of relocating all of libstdc++ at every start; libc stays
# shared. Keep such helpers free of heavy static initialisers (iostreams, Qt, global containers).
function(vessik_small_helper target)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()

# One GoogleTest executable per area.
# vessik_test(name LABEL unit|gui|x11|dbus|netns|keychain SOURCES... LINKS... [NEEDS programs...])
# NEEDS names executables the test runs; their paths reach the test as VESSIK_BIN_DIR.
function(vessik_test name)
    cmake_parse_arguments(ARG "" "LABEL" "SOURCES;LINKS;NEEDS" ${ARGN})
    if(NOT ARG_LABEL)
        set(ARG_LABEL unit)
    endif()
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests")
    target_link_libraries(${name} PRIVATE ${ARG_LINKS} vessik_test_support GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name} PRIVATE VESSIK_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
    vessik_target_defaults(${name})
    if(ARG_NEEDS)
        add_dependencies(${name} ${ARG_NEEDS})
    endif()
    set(properties LABELS ${ARG_LABEL})
    if(ARG_LABEL STREQUAL "gui")
        list(APPEND properties ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    # Listing a test program is quick, but a loaded machine can stall one start for tens of seconds,
    # and a listing that times out ends the whole ctest run before any test.
    gtest_discover_tests(${name}
        DISCOVERY_MODE PRE_TEST
        PROPERTIES ${properties}
        DISCOVERY_TIMEOUT 300)
endfunction()

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt.
function(vessik_add_subfolders)
    file(GLOB children LIST_DIRECTORIES true RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*")
    list(SORT children)
    foreach(child IN LISTS children)
        if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${child}" AND EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt")
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# The code-signing settings, the test CA and vessik_sign_after_build.
include("${CMAKE_CURRENT_LIST_DIR}/../tools/codesign/CodeSigning.cmake")
