# cmake -P release_configure_test.cmake with -D SOURCE_DIR, SCRATCH, GENERATOR, TEST_CA, OPENSSL.
cmake_minimum_required(VERSION 3.25)

set(failures 0)
# expect(TEXT CONDITION...): counts and reports a condition that does not hold.
macro(expect text)
    if(NOT (${ARGN}))
        message(SEND_ERROR "expected: ${text}")
        math(EXPR failures "${failures} + 1")
    endif()
endmacro()

# Configures SOURCE_DIR into SCRATCH/<name> with the arguments; sets <name>_status and <name>_output.
function(configure name)
    file(REMOVE_RECURSE "${SCRATCH}/${name}")
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${SCRATCH}/${name}" -G "${GENERATOR}" ${ARGN}
        RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
    # CMake wraps its messages: one line per message makes them easy to look for.
    string(REGEX REPLACE "\n  +" " " text "${output}${errors}")
    set(${name}_status "${status}" PARENT_SCOPE)
    set(${name}_output "${text}" PARENT_SCOPE)
    file(REMOVE_RECURSE "${SCRATCH}/${name}")
endfunction()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")

# 1. Every development default refused, each setting by name.
configure(defaults -DVESSIK_RELEASE=ON)
expect("a release with the development defaults fails" NOT defaults_status EQUAL 0)
foreach(message IN ITEMS
        "VESSIK_SIGNING_ANCHOR is empty, so the build uses the throwaway test CA"
        "VESSIK_SIGNING_KEY is empty, so the build uses the throwaway test CA"
        "VESSIK_SIGNING_CHAIN is empty, so the build uses the throwaway test CA"
        "VESSIK_TEAM_ID is the test CA's team VSKTEST001"
        "VESSIK_AGENT_TEAM_ID is the test CA's second team VNDTEST002"
        "VESSIK_CODEX_TEAM_ID is the placeholder CODEXTEAM1"
        "VESSIK_SIGNAL_HOST is the placeholder 'signal.vessik.invalid'"
        "VESSIK_BUILD_NUMBER is empty, so each assembly takes the time as its build number"
        "VESSIK_RELEASE: 8 setting(s) above are not ready for a release")
    string(FIND "${defaults_output}" "${message}" at)
    expect("the message '${message}'" at GREATER -1)
endforeach()
# A refused release generates nothing.
string(FIND "${defaults_output}" "Generating done" at)
expect("nothing generated for a refused release" at EQUAL -1)

# 2. The test CA's files given by path (another build's copy) are still the test CA's.
set(real_settings -DVESSIK_TEAM_ID=MKR0000001 -DVESSIK_AGENT_TEAM_ID=AGT0000001 -DVESSIK_CODEX_TEAM_ID=CDX0000001
    -DVESSIK_SIGNAL_HOST=signal.tesmor.net -DVESSIK_BUILD_NUMBER=120)
configure(test_ca -DVESSIK_RELEASE=ON ${real_settings} "-DVESSIK_SIGNING_ANCHOR=${TEST_CA}/root.pem"
    "-DVESSIK_SIGNING_KEY=${TEST_CA}/team.key" "-DVESSIK_SIGNING_CHAIN=${TEST_CA}/team.pem")
expect("a release signed by the test CA fails" NOT test_ca_status EQUAL 0)
foreach(setting IN ITEMS VESSIK_SIGNING_ANCHOR VESSIK_SIGNING_KEY VESSIK_SIGNING_CHAIN)
    string(FIND "${test_ca_output}" "${setting} is a file of the throwaway test CA" at)
    expect("${setting} named as the test CA's" at GREATER -1)
endforeach()
string(FIND "${test_ca_output}" "VESSIK_RELEASE: 3 setting(s)" at)
expect("exactly the three signing files refused" at GREATER -1)

# 3. The maker's own CA and settings pass, without tests and without GoogleTest.
set(maker "${SCRATCH}/maker")
file(MAKE_DIRECTORY "${maker}")
file(WRITE "${maker}/ca.cnf" "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
    "[root_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign\n"
    "[leaf_ext]\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = critical,codeSigning\n")
foreach(step IN ITEMS
        "genpkey;-algorithm;EC;-pkeyopt;ec_paramgen_curve:P-256;-out;root.key"
        "req;-x509;-new;-config;ca.cnf;-key;root.key;-subj;/O=Tesmor/CN=Tesmor Root;-days;30;-extensions;root_ext;-out;root.pem"
        "genpkey;-algorithm;EC;-pkeyopt;ec_paramgen_curve:P-256;-out;team.key"
        "req;-new;-config;ca.cnf;-key;team.key;-subj;/O=Tesmor/OU=MKR0000001/CN=Tesmor Signing;-out;team.csr"
        "x509;-req;-in;team.csr;-CA;root.pem;-CAkey;root.key;-set_serial;7;-days;30;-extfile;ca.cnf;-extensions;leaf_ext;-out;team.pem")
    execute_process(COMMAND "${OPENSSL}" ${step} WORKING_DIRECTORY "${maker}" RESULT_VARIABLE status
        OUTPUT_QUIET ERROR_QUIET)
    expect("openssl ${step}" status EQUAL 0)
endforeach()
configure(maker_release -DVESSIK_RELEASE=ON ${real_settings} "-DVESSIK_SIGNING_ANCHOR=${maker}/root.pem"
    "-DVESSIK_SIGNING_KEY=${maker}/team.key" "-DVESSIK_SIGNING_CHAIN=${maker}/team.pem"
    -DVESSIK_BUILD_TESTS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON)
expect("a release with the maker's settings and no tests configures: ${maker_release_output}"
    maker_release_status EQUAL 0)
string(FIND "${maker_release_output}" "Release build for team MKR0000001, build 120" at)
expect("the release named with its team and build" at GREATER -1)

file(REMOVE_RECURSE "${SCRATCH}")
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} expectation(s) failed")
endif()
