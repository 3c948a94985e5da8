# -DVESSIK_RELEASE=ON: a build meant for users. Configure refuses it while any setting still has
# its development value (the throwaway test CA, a placeholder, the time-based build number),
# with one message per setting, so a release never ships trusting the test CA by accident.
option(VESSIK_RELEASE "A release build: refuse the test CA, placeholders and the development build number" OFF)

# True in `out` when the PEM certificate `file` was made by the test CA's recipe: its subject or
# issuer is one of the test CA's organisations. Catches a copy of another build's test CA too.
function(vessik_test_ca_certificate file out)
    set(${out} FALSE PARENT_SCOPE)
    execute_process(COMMAND "${VESSIK_OPENSSL}" x509 -noout -subject -issuer -nameopt RFC2253 -in "${file}"
        RESULT_VARIABLE status OUTPUT_VARIABLE names ERROR_QUIET)
    if(status EQUAL 0 AND names MATCHES "O=(Vessik Test|Vessik Test Vendor|Stranger)(,|\n|$)")
        set(${out} TRUE PARENT_SCOPE)
    endif()
endfunction()

function(vessik_check_release)
    set(problems "")
    get_filename_component(test_ca "${VESSIK_TEST_CA_DIR}" REALPATH)
    foreach(setting IN ITEMS VESSIK_SIGNING_ANCHOR VESSIK_SIGNING_KEY VESSIK_SIGNING_CHAIN)
        set(file "${${setting}}")
        if(file STREQUAL "")
            list(APPEND problems "${setting} is empty, so the build uses the throwaway test CA: set it to the maker's file")
            continue()
        endif()
        get_filename_component(real "${file}" REALPATH)
        if(NOT EXISTS "${real}" OR IS_DIRECTORY "${real}")
            list(APPEND problems "${setting} names no file: '${file}'")
            continue()
        endif()
        # This build's test CA, or any build's: they all live in "codesign/test-ca".
        set(test_file FALSE)
        string(FIND "${real}/" "${test_ca}/" at)
        if(at EQUAL 0 OR real MATCHES "/codesign/test-ca/[^/]+$")
            set(test_file TRUE)
        endif()
        file(SHA256 "${real}" digest)
        foreach(name IN ITEMS root.pem team.key team.pem second-team.key second-team.pem stranger-root.pem
                              stranger-team.key stranger-team.pem)
            if(EXISTS "${test_ca}/${name}")
                file(SHA256 "${test_ca}/${name}" test_digest)
                if(digest STREQUAL test_digest)
                    set(test_file TRUE)
                endif()
            endif()
        endforeach()
        if(NOT setting STREQUAL "VESSIK_SIGNING_KEY" AND NOT test_file)
            vessik_test_ca_certificate("${real}" test_file)
        endif()
        if(test_file)
            list(APPEND problems "${setting} is a file of the throwaway test CA: '${file}'")
        endif()
    endforeach()

    # The development defaults of the team settings are the test CA's teams and a placeholder.
    if(VESSIK_TEAM_ID STREQUAL "VSKTEST001")
        list(APPEND problems "VESSIK_TEAM_ID is the test CA's team VSKTEST001: set the maker's signing team")
    endif()
    if(VESSIK_AGENT_TEAM_ID STREQUAL "VNDTEST002" OR VESSIK_AGENT_TEAM_ID STREQUAL VESSIK_SECOND_TEAM_ID)
        list(APPEND problems
             "VESSIK_AGENT_TEAM_ID is the test CA's second team ${VESSIK_AGENT_TEAM_ID}: set the agent vendor's signing team")
    endif()
    if(VESSIK_CODEX_TEAM_ID STREQUAL "CODEXTEAM1")
        list(APPEND problems "VESSIK_CODEX_TEAM_ID is the placeholder CODEXTEAM1: set the Codex application's signing team")
    endif()
    # Names reserved for documentation and tests never reach a real service.
    if(VESSIK_SIGNAL_HOST STREQUAL "" OR VESSIK_SIGNAL_HOST MATCHES "(^|\\.)(invalid|test|example|localhost)\\.?$"
       OR VESSIK_SIGNAL_HOST MATCHES "(^|\\.)example\\.(com|net|org)\\.?$")
        list(APPEND problems "VESSIK_SIGNAL_HOST is the placeholder '${VESSIK_SIGNAL_HOST}': set the signalling service's host")
    endif()
    if(VESSIK_BUILD_NUMBER STREQUAL "")
        list(APPEND problems "VESSIK_BUILD_NUMBER is empty, so each assembly takes the time as its build number: set the release's build number")
    endif()

    if(problems)
        foreach(problem IN LISTS problems)
            message(SEND_ERROR "VESSIK_RELEASE: ${problem}")
        endforeach()
        list(LENGTH problems count)
        message(FATAL_ERROR "VESSIK_RELEASE: ${count} setting(s) above are not ready for a release")
    endif()
    message(STATUS "Release build for team ${VESSIK_TEAM_ID}, build ${VESSIK_BUILD_NUMBER}")
endfunction()

if(VESSIK_RELEASE)
    vessik_check_release()
endif()
