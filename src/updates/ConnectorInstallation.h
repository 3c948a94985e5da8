#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QCoro/QCoroTask>

#include "platform/codesign/MakerTeam.h"
#include "platform/workspace/RunningApplications.h"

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

    // The outcome of a successful prepare().
    struct Result {
        std::string destination;             // where the installed copy is
        std::optional<std::string> retired;  // the displaced older copy, now "Previous.app" in its staging folder
        bool placed = false;                 // this call moved a new copy into place
    };
    using Verification = std::function<Identity(const std::string& bundle)>;

    static constexpr const char* kInstalledName = "Vessik Connector.app";
    static constexpr const char* kStagingPrefix = ".vessik-install-";
    static constexpr const char* kStagedName = "Previous.app";
    static constexpr const char* kSystemApplications = "/Applications";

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

    // Where the installed copy lives: an existing "Vessik Connector.app" (any letter case) in the
    // system's or the home folder's "Applications", else the system's when it is writable, else
    // the home folder's. The source does not influence the choice. Never fails.
    static std::string destination(const std::string& source, const std::string& home,
                                   const std::string& systemApplications = kSystemApplications);
    // Puts a verified copy of `source` at `destination`: assembled and verified in a private
    // staging folder beside it, then moved in by one atomic rename (an exchange over an older
    // copy, an exclusive rename where there is none). Never downgrades, never reinstalls the
    // same build, never replaces a copy that is not genuine. Throws Failure, the verification's
    // errors and file-system errors (std::system_error, std::filesystem::filesystem_error);
    // after a failure the destination is as it was and no staging folder remains. Blocking.
    static Result prepare(const std::string& source, const std::string& destination,
                          const Verification& verify = &identity);

    // What closing the other interfaces looks at and how it waits; tests replace any part.
    struct RunningCopies {
        std::function<std::vector<RunningApplication>()> list;  // running copies of `bundleID`
        std::function<bool(pid_t)> trusted;                     // trustedRunningInterface
        std::function<QCoro::Task<>(std::chrono::milliseconds)> wait;
        static RunningCopies standard();
    };
    // Ends every other running copy that is not newer than the copy at `current`: asked to quit,
    // forced after 4 s once it is proved to be the same genuine process, given 2 s more. Throws
    // untrusted for a copy that is not genuine or cannot be re-identified (nothing is ended
    // then), busy when a newer copy runs, applicationStillRunning when one survives. Main thread.
    static QCoro::Task<> closeOtherInterfaces(std::string current, RunningCopies copies = RunningCopies::standard());

    // Whether a process of this user runs code from the bundle. Throws Failure(busy) when some
    // process cannot be accounted for, and the errors of executableHashes. Blocking.
    static bool isInUse(const std::string& bundle);
    // The first 20 bytes of the code-directory hash of every executable in the bundle. Throws
    // Failure(untrusted) for anything unusual: an unreadable item, a symbolic link, an unsigned
    // executable, no executable at all.
    static std::set<TruncatedCodeHash> executableHashes(const std::string& bundle);

    // ---- copies left behind ----
    using InUseTest = std::function<bool(const std::string& bundle)>;
    using Trash = std::function<void(const std::string& item)>;
    // Moves the item into the user's Trash (freedesktop.org layout), by rename only.
    static void moveToTrash(const std::string& item);
    // Where left-behind copies are looked for: the home folder's "Downloads", "Documents",
    // "Desktop" and "Applications", then the system's "Applications".
    static std::vector<std::string> duplicateSearchFolders(const std::string& home,
                                                           const std::string& systemApplications = kSystemApplications);
    // The genuine copies directly in `folders`, named like the application, that are older than
    // or identical to the copy at `current`; sorted by path, without repetitions. Throws the
    // verification's errors for `current`, Failure(unsafePath) for a folder that is a symbolic
    // link or not a directory, and std::system_error for a folder that cannot be listed.
    static std::vector<std::string> duplicates(const std::string& current, const std::vector<std::string>& folders,
                                               const Verification& verify = &identity);
    // Moves `candidate` to the Trash when it is proved, twice and the second time right before
    // the move, to be a genuine copy of this user's, older than or identical to `current`, that
    // no process runs. False when a check leaves it alone; throws the errors of the three
    // functions. Blocking.
    static bool trashDuplicate(const std::string& candidate, const std::string& current,
                               const Verification& verify = &identity, const InUseTest& inUse = &isInUse,
                               const Trash& trash = &moveToTrash);
    // A copy that may go: an older build, or the same build with the same code.
    static bool olderOrIdentical(const Identity& candidate, const Identity& current) {
        return candidate.build < current.build || candidate == current;
    }
};

}  // namespace vessik
