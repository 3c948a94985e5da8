#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <exception>
#include <set>
#include <string>
#include <string_view>

#include "platform/codesign/MakerTeam.h"

// Is a copy of the application (a bundle on disk or a running process) a genuine copy of this
// very application, and which build is it? Static operations without state, safe on any thread.
namespace vessik {

class ConnectorInstallation {
public:
    ConnectorInstallation() = delete;

    static constexpr const char* bundleID = "com.tesmor.vessik.connector";
    // The maker's team identifier, a build setting.
    static constexpr std::string_view teamID = codesign::kMakerTeamID;

    // The error of the whole installation half; the numeric order is fixed.
    class Failure : public std::exception {
    public:
        enum Case { untrusted = 0, unsafePath = 1, busy = 2, installFailed = 3, applicationStillRunning = 4 };
        explicit Failure(Case value) : m_case(value) {}
        Case value() const { return m_case; }
        const char* what() const noexcept override;

    private:
        Case m_case;
    };

    // What a verified bundle is: its build and the hash of its main executable's code directory.
    struct Identity {
        int64_t build = 0;
        std::string codeHash;  // bytes
        bool operator==(const Identity&) const = default;
    };

    using TruncatedCodeHash = std::array<uint8_t, 20>;

    // Blocking (a full validation of the bundle, nested code included): never on the main
    // thread. Throws Failure(untrusted) for every rejection of the bundle itself; the errors of
    // reading its attributes or Info.plist (std::system_error) and of parsing the property list
    // (std::runtime_error) pass through as they are.
    static Identity identity(const std::string& bundle);
    // True only for a running process validly signed, not ad hoc, by `teamID` as `bundleID`.
    // Cached per executable file, so cheap enough for the main thread; never fails.
    static bool trustedRunningInterface(pid_t pid);
    // Both paths name the same file-system object; never fails.
    static bool sameLocation(const std::string& first, const std::string& second);

    // Whether a process of this user runs code from the bundle. Throws Failure(busy) when some
    // process cannot be accounted for, and the errors of executableHashes. Blocking.
    static bool isInUse(const std::string& bundle);
    // The first 20 bytes of the code-directory hash of every executable in the bundle. Throws
    // Failure(untrusted) for anything unusual: an unreadable item, a symbolic link, an unsigned
    // executable, no executable at all.
    static std::set<TruncatedCodeHash> executableHashes(const std::string& bundle);
};

}  // namespace vessik
