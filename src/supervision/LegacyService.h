#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

// The older per-user background service that may still serve the host, and the runtime's
// maintenance script that ends it or puts it back.
namespace vessik {

class LegacyService {
public:
    static constexpr const char* kLabel = "com.tesmor.vessik-codex-connector";

    // Whether the user's service manager has the label in charge.
    enum class Probe { loaded, notLoaded, failed, timedOut };
    struct ProbeResult {
        Probe probe = Probe::failed;
        int error = 0;  // errno of a probe that could not start
    };
    // `systemctl --user show` of the label's unit, judged by `judge`. A missing tool, or one that
    // cannot reach the service manager, means not loaded; a probe that cannot start for another
    // reason fails, and one that does not answer in time times out.
    static ProbeResult probe(const std::string& systemctl, std::chrono::milliseconds timeout);

    // The unit's properties as `show` prints them ("Key=value" lines). Loaded: the user manager
    // knows the unit (LoadState present and not "not-found") and it is neither "inactive" nor
    // "failed", unless a restart is pending (SubState "auto-restart", or ActiveState "activating").
    static Probe judge(std::string_view properties);

    struct Outcome {
        int status = 2;
        std::string output;  // migration only: both output streams, UTF-8 or empty
    };
    static constexpr const char* kLaunchFailed = "PEER_MAINTENANCE_LAUNCH_FAILED";
    // Memory stays bounded; only the first 240 characters are ever shown.
    static constexpr std::size_t kMaintenanceOutputCap = 64 << 10;

    // The maintenance script with "--confirmed-maintenance"; no time limit.
    static Outcome migrate(const std::string& runtime);
    // The maintenance script with "--confirmed-restore"; no time limit; status only.
    static int restore(const std::string& runtime);

    // The first `count` user-perceived characters of `text`.
    static std::string firstCharacters(const std::string& text, std::size_t count);
    // The longest prefix of at most `maximum` bytes that does not end inside a UTF-8 sequence.
    static std::string_view utf8Prefix(std::string_view text, std::size_t maximum);
};

}  // namespace vessik
