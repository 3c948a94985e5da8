#pragma once

#include <optional>
#include <string>
#include <utility>

#include "supervision/RuntimeScripts.h"

// Whether to start, reuse, wait or ask: the start check runs the upgrade and port-recovery
// scripts in a fixed order; the decision turns their answers into the supervisor's state.
namespace vessik {

class UpgradeDecision {
public:
    using UpgradeResult = RuntimeScripts::UpgradeResult;
    using PortConflict = RuntimeScripts::PortConflict;

    struct Check {
        UpgradeResult verdict;
        std::optional<PortConflict> port;
    };

    // Blocks for as long as the scripts run; never on the main thread.
    static Check run(const RuntimeScripts::Host& host, const std::string& runtime, const std::string& directory,
                     bool confirmedTerminalIdle, bool confirmedForce,
                     const std::optional<PortConflict>& portConfirmation);

    // The part of the supervisor's state that a verdict changes.
    struct State {
        std::string message;
        std::optional<std::string> upgradeNotice;
        bool upgradeNeedsConfirmation = false;
        bool forceUpgradeNeedsConfirmation = false;
        std::optional<PortConflict> portConflict;
        std::optional<std::string> lastPortPromptToken;
        bool observingExternalRuntime = false;
        bool portDialogRequested = false;  // a fresh prompt value is due
    };

    enum class Next {
        launch,   // verdict "start"
        observe,  // a runtime serves or the user is asked; nothing to arm
        recheck,  // waiting: a new check after 15 s
    };

    static Next decide(State& state, const Check& check);

    // The host's own verdict when the port is not clear.
    static UpgradeResult portConflictVerdict();
    // Stands in for a missing port answer.
    static PortConflict substituteFinding();
    static std::string promptToken(const PortConflict& finding);
    static std::string waitingCode(const UpgradeResult& verdict);
    static std::optional<std::string> startNotice(const UpgradeResult& verdict);
    static std::string waitingNotice(const UpgradeResult& verdict);

    static constexpr const char* kReuseMessage = "直连服务正在运行。";
};

}  // namespace vessik
