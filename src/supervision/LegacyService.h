#pragma once

#include <chrono>
#include <optional>
#include <string>

// The older per-user background service that may still serve the host, and the runtime's
// maintenance script that ends it or puts it back.
namespace vessik {

class LegacyService {
public:
    static constexpr const char* kLabel = "com.tesmor.vessik-codex-connector";

    // Whether the service manager runs the label for this user.
    enum class Probe { loaded, notLoaded, failed };
    struct ProbeResult {
        Probe probe = Probe::failed;
        int error = 0;  // errno of a failed probe
    };
    // `systemctl --user is-active` on the label's unit. A missing tool means not loaded; a probe
    // that cannot start for another reason or does not answer in time fails.
    static ProbeResult probe(const std::string& systemctl, std::chrono::milliseconds timeout);

    struct Outcome {
        int status = 2;
        std::string output;  // migration only: both output streams, UTF-8 or empty
    };
    static constexpr const char* kLaunchFailed = "PEER_MAINTENANCE_LAUNCH_FAILED";

    // The maintenance script with "--confirmed-maintenance"; no time limit.
    static Outcome migrate(const std::string& runtime);
    // The maintenance script with "--confirmed-restore"; no time limit; status only.
    static int restore(const std::string& runtime);

    // The first `count` user-perceived characters of `text`.
    static std::string firstCharacters(const std::string& text, std::size_t count);
};

}  // namespace vessik
