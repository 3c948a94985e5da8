# Code-signing settings of the build and the throwaway test CA.
#
# The anchor, the key and its chain default to a test CA that configure makes under
# build/codesign/test-ca (root, a leaf for the product team, a leaf for a second team, and a
# stranger root with a leaf that claims the product team). A release build points the three
# settings at the maker's own files; no private key ever lives in the repository.
include_guard(GLOBAL)

set(VESSIK_TEAM_ID "VSKTEST001" CACHE STRING "Team identifier (subject OU of the signing leaf): ten upper-case letters and digits")
set(VESSIK_SECOND_TEAM_ID "VNDTEST002" CACHE STRING "Team identifier of the test CA's second leaf (another maker)")
set(VESSIK_COMPONENT_PREFIX "com.tesmor.vessik." CACHE STRING "Prefix of the signing identifiers of the system's components")
set(VESSIK_SIGNING_ANCHOR "" CACHE FILEPATH "Root certificate (PEM) that signatures must lead to; empty: the test CA's")
set(VESSIK_SIGNING_KEY "" CACHE FILEPATH "P-256 private key (PEM) that signs the build; empty: the test CA's team leaf")
set(VESSIK_SIGNING_CHAIN "" CACHE FILEPATH "Certificate chain (PEM, leaf first) of the signing key; empty: the test CA's")
foreach(team IN ITEMS VESSIK_TEAM_ID VESSIK_SECOND_TEAM_ID)
    if(NOT ${team} MATCHES "^[A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9][A-Z0-9]$")
        message(FATAL_ERROR "${team} must be ten upper-case letters and digits, not '${${team}}'")
    endif()
endforeach()

set(VESSIK_TEST_CA_DIR "${CMAKE_BINARY_DIR}/codesign/test-ca")
find_program(VESSIK_OPENSSL openssl REQUIRED)

function(vessik_openssl)
    execute_process(COMMAND "${VESSIK_OPENSSL}" ${ARGN}
        WORKING_DIRECTORY "${VESSIK_TEST_CA_DIR}"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "test CA: openssl ${ARGV0} failed: ${errors}")
    endif()
endfunction()

# root: name of the files; subject; signer: empty for a self-signed root.
function(vessik_test_certificate name subject signer extensions)
    vessik_openssl(genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "${name}.key")
    file(CHMOD "${VESSIK_TEST_CA_DIR}/${name}.key" PERMISSIONS OWNER_READ OWNER_WRITE)
    string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
    if(signer STREQUAL "")
        vessik_openssl(req -x509 -new -config ca.cnf -key "${name}.key" -subj "${subject}" -days 7300 -sha256
            -set_serial "0x${serial}" -extensions ${extensions} -out "${name}.pem")
    else()
        vessik_openssl(req -new -config ca.cnf -key "${name}.key" -subj "${subject}" -out "${name}.csr")
        vessik_openssl(x509 -req -in "${name}.csr" -CA "${signer}.pem" -CAkey "${signer}.key"
            -set_serial "0x${serial}" -days 7300 -sha256 -extfile ca.cnf -extensions ${extensions} -out "${name}.pem")
        file(REMOVE "${VESSIK_TEST_CA_DIR}/${name}.csr")
    endif()
endfunction()

set(test_ca_stamp "teams ${VESSIK_TEAM_ID} ${VESSIK_SECOND_TEAM_ID} v1")
set(existing_stamp "")
if(EXISTS "${VESSIK_TEST_CA_DIR}/stamp")
    file(READ "${VESSIK_TEST_CA_DIR}/stamp" existing_stamp)
endif()
if(NOT existing_stamp STREQUAL test_ca_stamp)
    message(STATUS "Making the throwaway test CA in ${VESSIK_TEST_CA_DIR}")
    file(REMOVE_RECURSE "${VESSIK_TEST_CA_DIR}")
    file(MAKE_DIRECTORY "${VESSIK_TEST_CA_DIR}")
    file(CHMOD "${VESSIK_TEST_CA_DIR}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    file(WRITE "${VESSIK_TEST_CA_DIR}/ca.cnf" "[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[root_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[leaf_ext]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid,issuer
")
    vessik_test_certificate(root "/O=Vessik Test/CN=Vessik Test Root CA" "" root_ext)
    vessik_test_certificate(team "/O=Vessik Test/OU=${VESSIK_TEAM_ID}/CN=Vessik Test Code Signing" root leaf_ext)
    vessik_test_certificate(second-team "/O=Vessik Test Vendor/OU=${VESSIK_SECOND_TEAM_ID}/CN=Vessik Test Vendor Signing" root leaf_ext)
    vessik_test_certificate(stranger-root "/O=Stranger/CN=Stranger Root CA" "" root_ext)
    vessik_test_certificate(stranger-team "/O=Stranger/OU=${VESSIK_TEAM_ID}/CN=Stranger Code Signing" stranger-root leaf_ext)
    file(WRITE "${VESSIK_TEST_CA_DIR}/stamp" "${test_ca_stamp}")
endif()

set(VESSIK_ANCHOR_FILE "${VESSIK_SIGNING_ANCHOR}")
set(VESSIK_KEY_FILE "${VESSIK_SIGNING_KEY}")
set(VESSIK_CHAIN_FILE "${VESSIK_SIGNING_CHAIN}")
if(VESSIK_ANCHOR_FILE STREQUAL "")
    set(VESSIK_ANCHOR_FILE "${VESSIK_TEST_CA_DIR}/root.pem")
endif()
if(VESSIK_KEY_FILE STREQUAL "" OR VESSIK_CHAIN_FILE STREQUAL "")
    set(VESSIK_KEY_FILE "${VESSIK_TEST_CA_DIR}/team.key")
    set(VESSIK_CHAIN_FILE "${VESSIK_TEST_CA_DIR}/team.pem")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VESSIK_ANCHOR_FILE}")

# Signs an executable of ours in place after every link, so the helpers in build/bin are signed
# as they are in the bundle. The terminal bridge is known by its bare name.
function(vessik_sign_after_build target)
    # The fuzz-only build makes no programs of ours and has no signing tool.
    if(target STREQUAL "vessik-codesign" OR VESSIK_BUILD_FUZZ)
        return()
    endif()
    set(identifier "${VESSIK_COMPONENT_PREFIX}${target}")
    if(target STREQUAL "ttyshuttle")
        set(identifier "ttyshuttle")
    endif()
    add_dependencies(${target} vessik-codesign)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND "$<TARGET_FILE:vessik-codesign>" sign --identifier "${identifier}"
                --key "${VESSIK_KEY_FILE}" --chain "${VESSIK_CHAIN_FILE}" "$<TARGET_FILE:${target}>"
        VERBATIM)
endfunction()
