#pragma once

#include <sys/types.h>

#include <exception>

// The application's installed identity and the failures of preparing the installed copy.
namespace vessik {

class ConnectorInstallation {
public:
    ConnectorInstallation() = delete;

    static constexpr const char* bundleID = "com.tesmor.vessik.connector";

    class Failure : public std::exception {
    public:
        enum Case { untrusted, unsafePath, busy, installFailed, applicationStillRunning };
        explicit Failure(Case value) : m_case(value) {}
        Case value() const { return m_case; }
        const char* what() const noexcept override { return "installation failure"; }

    private:
        Case m_case;
    };

    // True only for a running copy whose signature is valid, not ad hoc, of the application's
    // team and identifier. Until the signature layer exists nothing can be verified, so no copy
    // is trusted.
    static bool trustedRunningInterface(pid_t pid);
};

}  // namespace vessik
