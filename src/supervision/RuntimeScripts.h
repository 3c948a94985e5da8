#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The runtime's own scripts, run with the runtime's node for one answer each: a fixed command
// line, no input, standard output as the answer under a cap, a watchdog, and a fallback answer
// on any failure.
namespace vessik {

class RuntimeScripts {
public:
    // The upgrade script's verdict.
    struct UpgradeResult {
        std::string action;
        std::optional<std::string> reason;
        std::optional<bool> upgraded;
        std::optional<std::string> probeReason;
        std::optional<bool> forced;
        std::optional<int64_t> independentJobsRetained;
        std::optional<std::string> interactiveProgram;

        // Throws json::JsonError when the text is not exactly one such record.
        static UpgradeResult decode(std::string_view text);
        // "wait" with "UPGRADE_CHECK_UNAVAILABLE": what every failure of the check becomes.
        static UpgradeResult fallback();
        bool operator==(const UpgradeResult&) const = default;
    };

    // One listener on the runtime's port.
    struct PortOwner {
        int64_t pid = 0;
        int64_t port = 0;
        std::optional<std::string> processName;
        std::optional<std::string> applicationName;
        bool canSignal = false;
        bool operator==(const PortOwner&) const = default;
    };

    // The port-recovery script's finding.
    struct PortConflict {
        std::string state;
        std::optional<int64_t> port;
        std::vector<PortOwner> owners;
        std::optional<bool> canClean;
        std::optional<std::string> confirmationToken;
        std::optional<std::string> mode;
        std::optional<std::string> reason;

        static PortConflict decode(std::string_view text);
        bool operator==(const PortConflict&) const = default;

        // One line per owner: name, " · PID ", pid, " · TCP ", port.
        std::string ownerText() const;
        // The port dialog's text; every fixed sentence goes through `translate`.
        std::string explanation(const std::function<std::string(std::string_view)>& translate) const;
    };

    // The host's values that the command lines carry, and the limits of each run.
    struct Host {
        std::optional<std::string> build;                     // the bundle's CFBundleVersion
        std::optional<std::string> listenPort;                // VESSIK_PEER_LISTEN_PORT as set, unchecked
        std::optional<std::vector<std::string>> environment;  // nullopt: this process's own
        std::string platformVersion;                          // the first diagnostic header line after the build

        std::chrono::milliseconds upgradeTimeout{60'000};
        std::chrono::milliseconds upgradeDiagnosticTimeout{10'000};
        std::chrono::milliseconds portRecoveryTimeout{25'000};
        std::chrono::milliseconds installationDiagnosticTimeout{10'000};
        std::chrono::milliseconds startupDiagnosticTimeout{10'000};
        std::chrono::milliseconds runtimeDiagnosticTimeout{5'000};
        std::chrono::milliseconds codexSettingsTimeout{5'000};
        // Time a script that ignores SIGTERM is given before its whole group is killed.
        std::chrono::milliseconds grace{2'000};

        // This process's environment, port and build for a bundle's information dictionary.
        static Host current(std::optional<std::string> build);
    };

    static constexpr std::size_t kUpgradeCap = 4096;
    static constexpr std::size_t kUpgradeDiagnosticCap = 8192;
    static constexpr std::size_t kPortRecoveryCap = 65536;
    static constexpr std::size_t kInstallationDiagnosticCap = 65536;
    static constexpr std::size_t kStartupDiagnosticCap = 8192;
    static constexpr std::size_t kRuntimeDiagnosticCap = 196608;
    static constexpr std::size_t kCodexSettingsCap = 4095;
    static constexpr std::string_view kDefaultListenPort = "10444";

    static UpgradeResult upgradeCheck(const Host& host, const std::string& runtime, const std::string& directory,
                                      bool confirmedTerminalIdle, bool confirmedForce, bool inspectOnly);
    static std::optional<std::string> readUpgradeDiagnostic(const Host& host, const std::string& runtime,
                                                            const std::string& directory);
    static std::optional<PortConflict> readPortRecovery(const Host& host, const std::string& runtime,
                                                        const std::string& directory,
                                                        const std::optional<PortConflict>& confirmation);
    static std::optional<std::string> readInstallationDiagnostic(const Host& host, const std::string& runtime,
                                                                 const std::string& directory, bool recordRisk);
    static std::optional<std::string> readStartupDiagnostic(const Host& host, const std::string& runtime,
                                                            const std::string& directory);
    static std::optional<std::string> readRuntimeDiagnostic(const Host& host, const std::string& runtime,
                                                            const std::string& directory);

    // Codex's shared-input settings from the runtime's modules, run in "connector"; only a
    // status of 0 counts.
    static std::optional<std::string> readSharedCodexSettings(const Host& host, const std::string& runtime);
    static const char* sharedCodexModule();

    // The finding without its token, clean-up flag and mode; {"available": false} for none.
    static nlohmann::ordered_json publicPortDiagnostic(const std::optional<PortConflict>& finding);

    // The "version" string of "connector/package.json" in the runtime folder.
    static std::optional<std::string> targetVersion(const std::string& runtime);
};

}  // namespace vessik
