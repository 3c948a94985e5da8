#pragma once

#include <chrono>
#include <string>

namespace vessik::test {

// A fresh self-signed P-256 certificate and its key, made in memory.
struct TestCertificate {
    std::string keyPem;
    std::string certificatePem;
    std::string certificateDer;

    struct Options {
        std::string commonName = "peer-runtime.invalid";
        // Validity relative to now.
        std::chrono::seconds notBefore{-3600};
        std::chrono::seconds notAfter{24 * 3600};
    };
    static TestCertificate make(const Options& options);
    static TestCertificate make() { return make(Options{}); }
};

}  // namespace vessik::test
