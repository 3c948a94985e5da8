#include "supervision/UpgradeDecision.h"

namespace vessik {

UpgradeDecision::Check UpgradeDecision::run(const RuntimeScripts::Host& host, const std::string& runtime,
                                            const std::string& directory, bool confirmedTerminalIdle,
                                            bool confirmedForce, const std::optional<PortConflict>& portConfirmation) {
    if (portConfirmation) {
        auto port = RuntimeScripts::readPortRecovery(host, runtime, directory, portConfirmation);
        if (port && port->state == "clear")
            return {RuntimeScripts::upgradeCheck(host, runtime, directory, false, false, true), std::move(port)};
        return {portConflictVerdict(), std::move(port)};
    }
    auto verdict = RuntimeScripts::upgradeCheck(host, runtime, directory, confirmedTerminalIdle, confirmedForce, false);
    if (verdict.action != "start") return {std::move(verdict), std::nullopt};
    auto port = RuntimeScripts::readPortRecovery(host, runtime, directory, std::nullopt);
    if (port && port->state == "clear") return {std::move(verdict), std::move(port)};
    return {portConflictVerdict(), std::move(port)};
}

UpgradeDecision::UpgradeResult UpgradeDecision::portConflictVerdict() {
    UpgradeResult verdict;
    verdict.action = "portConflict";
    return verdict;
}

UpgradeDecision::PortConflict UpgradeDecision::substituteFinding() {
    PortConflict finding;
    finding.state = "unavailable";
    finding.canClean = false;
    finding.reason = "PORT_RECOVERY_UNAVAILABLE";
    return finding;
}

std::string UpgradeDecision::promptToken(const PortConflict& finding) {
    if (finding.confirmationToken) return *finding.confirmationToken;
    if (finding.reason) return *finding.reason;
    return "unavailable";
}

std::string UpgradeDecision::waitingCode(const UpgradeResult& verdict) {
    return verdict.reason.value_or("UPGRADE_CHECK_UNAVAILABLE");
}

std::optional<std::string> UpgradeDecision::startNotice(const UpgradeResult& verdict) {
    if (verdict.upgraded != true) return std::nullopt;
    if (verdict.independentJobsRetained && *verdict.independentJobsRetained > 0)
        return "旧后台已正常交接，正在启动新版；原任务继续运行。";
    if (verdict.forced == true) return "旧后台已结束，正在启动新版；配对与缓存保留。";
    return "旧后台已正常退出，正在启动新版；配对与缓存保留。";
}

std::string UpgradeDecision::waitingNotice(const UpgradeResult& verdict) {
    const std::string code = waitingCode(verdict);
    if (code == "UPGRADE_NEWER_BACKGROUND_PRESENT") return "运行中的后台版本比当前界面新，未降级；请打开最新版界面。";
    if (code == "UPGRADE_NORMAL_EXIT_PENDING" || code == "UPGRADE_STOP_UNCONFIRMED")
        return "正在等待旧后台正常退出，未强制结束。配对和缓存保留。";
    if (code == "UPGRADE_PROCESS_IDENTITY_UNVERIFIED")
        return "无法确认持锁进程（" + verdict.probeReason.value_or(code) +
               "），未启动新版；等待空闲不能解决识别问题，请提供此诊断码。";
    if (code == "UPGRADE_INTERACTIVE_TASK_ACTIVE") {
        if (verdict.interactiveProgram == "codex") return "Codex 交互终端仍在运行，已保留；结束后自动更新。";
        return "交互终端仍在运行，已保留；结束后自动更新。";
    }
    if (code == "UPGRADE_JOB_HANDOFF_UNSUPPORTED")
        return "旧后台尚不支持任务无中断移交，已保留运行。请在任务结束后更新。";
    if (code.starts_with("COMPUTER_JOB_") || code.starts_with("UPGRADE_JOB_HANDOFF_") ||
        code.starts_with("UPGRADE_HANDOFF_") || code == "UPGRADE_NON_TRANSFERABLE_CHILD_ACTIVE")
        return "任务续接尚未通过核验，已保留原后台；可导出诊断日志。";
    return "旧后台尚未满足安全切换条件（" + code + "），保留其运行；空闲后自动更新。";
}

UpgradeDecision::Next UpgradeDecision::decide(State& state, const Check& check) {
    const UpgradeResult& verdict = check.verdict;
    state.portDialogRequested = false;
    if (verdict.action != "portConflict" && check.port && check.port->state == "clear") {
        state.portConflict.reset();
        state.lastPortPromptToken.reset();
    }

    if (verdict.action == "start") {
        state.portConflict.reset();
        state.lastPortPromptToken.reset();
        state.upgradeNeedsConfirmation = false;
        state.upgradeNotice = startNotice(verdict);
        return Next::launch;
    }
    if (verdict.action == "reuse") {
        state.observingExternalRuntime = true;
        state.upgradeNotice.reset();
        state.upgradeNeedsConfirmation = false;
        state.message = kReuseMessage;
        return Next::observe;
    }
    if (verdict.action == "confirm") {
        state.observingExternalRuntime = true;
        state.upgradeNeedsConfirmation = true;
        state.upgradeNotice =
            "旧后台的终端曾接收输入，无法自动确认任务已结束。旧后台继续运行；确认任务完成后可直接更新，不需重启电脑。";
        state.message = "旧后台等待任务完成确认。";
        return Next::observe;
    }
    if (verdict.action == "confirmForce") {
        const std::string code = verdict.probeReason.value_or(verdict.reason.value_or("UPGRADE_CHECK_UNAVAILABLE"));
        state.observingExternalRuntime = true;
        state.forceUpgradeNeedsConfirmation = true;
        state.upgradeNotice =
            "旧后台仍占用连接，自动接管未完成（" + code + "）。可结束此 Connector 旧后台并启动新版，不需要重启电脑。";
        state.message = "等待确认结束旧后台。";
        return Next::observe;
    }
    if (verdict.action == "portConflict") {
        PortConflict finding = check.port ? *check.port : substituteFinding();
        state.observingExternalRuntime = false;
        const std::string owners = finding.ownerText();
        state.upgradeNotice = owners.empty() ? std::string("连接端口占用者暂时无法读取，未启动第二个后台。")
                                             : "连接端口被占用：\n" + owners;
        state.message = "等待用户确认端口处理；不会自动结束进程。";
        const std::string token = promptToken(finding);
        state.portConflict = std::move(finding);
        if (state.lastPortPromptToken != token) {
            state.lastPortPromptToken = token;
            state.portDialogRequested = true;
        }
        return Next::observe;
    }
    state.observingExternalRuntime = true;
    state.upgradeNeedsConfirmation = false;
    state.forceUpgradeNeedsConfirmation = false;
    state.upgradeNotice = waitingNotice(verdict);
    state.message = *state.upgradeNotice;
    return Next::recheck;
}

}  // namespace vessik
