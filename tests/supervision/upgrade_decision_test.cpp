// The decision table: what each verdict does to the supervisor's state and what comes next.
#include <gtest/gtest.h>

#include "supervision/UpgradeDecision.h"

namespace vessik {
namespace {

using Next = UpgradeDecision::Next;
using UpgradeResult = UpgradeDecision::UpgradeResult;
using PortConflict = UpgradeDecision::PortConflict;

// Fields other than action and reason keep their defaults; tests that need a probe reason, an
// interactive program or the handover flags set them afterwards.
UpgradeResult verdict(std::string action, std::optional<std::string> reason = std::nullopt) {
    UpgradeResult result;
    result.action = std::move(action);
    result.reason = std::move(reason);
    return result;
}

PortConflict clearPort() {
    PortConflict port;
    port.state = "clear";
    return port;
}

// A finding with a single owner that may be cleaned. The token and the reason are the parts that
// vary, because they decide whether two findings count as the same prompt.
PortConflict occupied(std::optional<std::string> token, std::optional<std::string> reason = std::nullopt) {
    PortConflict port;
    port.state = "occupied";
    port.port = 10444;
    port.owners = {{4711, 10444, "node", "", true}};
    port.canClean = true;
    port.confirmationToken = std::move(token);
    port.reason = std::move(reason);
    return port;
}

// Fills the state with recognizable leftovers, "before" and "old", so a test can tell a field that
// decide() cleared or rewrote from one it left alone.
UpgradeDecision::State busyState() {
    UpgradeDecision::State state;
    state.message = "before";
    state.upgradeNotice = "before";
    state.upgradeNeedsConfirmation = true;
    state.forceUpgradeNeedsConfirmation = true;
    state.portConflict = occupied("old");
    state.lastPortPromptToken = "old";
    return state;
}

// Each row starts from busyState() and is decided without a port answer. Only start leaves
// observingExternalRuntime false, and the wait rows drop both confirmation flags, while start and
// reuse drop only the first.
TEST(UpgradeDecision, eachVerdictGivesItsNextStepTextsAndPrompts) {
    struct Case {
        const char* name;
        UpgradeResult verdict;
        Next next;
        std::string message;
        std::optional<std::string> notice;
        bool observing;
        bool needsConfirmation;
        bool needsForce;
    };
    // The probe reason wins over the reason: the expected notice names PROBE_X and R appears
    // nowhere.
    UpgradeResult probeForce = verdict("confirmForce", "R");
    probeForce.probeReason = "PROBE_X";
    // Here too the probe reason is the code shown, OWNER_PID_UNVERIFIED in place of the reason
    // that selected the text.
    UpgradeResult identity = verdict("wait", "UPGRADE_PROCESS_IDENTITY_UNVERIFIED");
    identity.probeReason = "OWNER_PID_UNVERIFIED";
    // The program name turns the general sentence about an interactive terminal into one that
    // names Codex; the "interactive other" row has the same reason without a program.
    UpgradeResult codex = verdict("wait", "UPGRADE_INTERACTIVE_TASK_ACTIVE");
    codex.interactiveProgram = "codex";
    // Shared by a wait without a reason and by the unknown action "Start". Actions are matched
    // with case, so "Start" must not launch anything and is treated as a wait.
    const std::string general = "旧后台尚未满足安全切换条件（UPGRADE_CHECK_UNAVAILABLE），保留其运行；空闲后自动更新。";
    // UPGRADE_JOB_HANDOFF_UNSUPPORTED has its own text although it shares a prefix with
    // UPGRADE_JOB_HANDOFF_LOST, so the exact reason has to be recognized before the prefix rule.
    // The start row keeps the message "before" but loses its notice.
    const Case cases[] = {
        {"start", verdict("start"), Next::launch, "before", std::nullopt, false, false, true},
        {"reuse", verdict("reuse"), Next::observe, "直连服务正在运行。", std::nullopt, true, false, true},
        {"confirm", verdict("confirm"), Next::observe, "旧后台等待任务完成确认。",
         "旧后台的终端曾接收输入，无法自动确认任务已结束。旧后台继续运行；确认任务完成后可直接更新，不需重启电脑。",
         true, true, true},
        {"confirmForce with probe reason", probeForce, Next::observe, "等待确认结束旧后台。",
         "旧后台仍占用连接，自动接管未完成（PROBE_X）。可结束此 Connector 旧后台并启动新版，不需要重启电脑。", true,
         true, true},
        {"confirmForce without codes", verdict("confirmForce"), Next::observe, "等待确认结束旧后台。",
         "旧后台仍占用连接，自动接管未完成（UPGRADE_CHECK_UNAVAILABLE）。可结束此 Connector 旧后台并启动新版，不需要重启电脑。",
         true, true, true},
        {"wait without reason", verdict("wait"), Next::recheck, general, general, true, false, false},
        {"unknown action", verdict("Start"), Next::recheck, general, general, true, false, false},
        {"newer", verdict("wait", "UPGRADE_NEWER_BACKGROUND_PRESENT"), Next::recheck,
         "运行中的后台版本比当前界面新，未降级；请打开最新版界面。",
         "运行中的后台版本比当前界面新，未降级；请打开最新版界面。", true, false, false},
        {"stop unconfirmed", verdict("wait", "UPGRADE_STOP_UNCONFIRMED"), Next::recheck,
         "正在等待旧后台正常退出，未强制结束。配对和缓存保留。", "正在等待旧后台正常退出，未强制结束。配对和缓存保留。",
         true, false, false},
        {"identity with probe reason", identity, Next::recheck,
         "无法确认持锁进程（OWNER_PID_UNVERIFIED），未启动新版；等待空闲不能解决识别问题，请提供此诊断码。",
         "无法确认持锁进程（OWNER_PID_UNVERIFIED），未启动新版；等待空闲不能解决识别问题，请提供此诊断码。", true,
         false, false},
        {"interactive codex", codex, Next::recheck, "Codex 交互终端仍在运行，已保留；结束后自动更新。",
         "Codex 交互终端仍在运行，已保留；结束后自动更新。", true, false, false},
        {"interactive other", verdict("wait", "UPGRADE_INTERACTIVE_TASK_ACTIVE"), Next::recheck,
         "交互终端仍在运行，已保留；结束后自动更新。", "交互终端仍在运行，已保留；结束后自动更新。", true, false,
         false},
        {"handoff unsupported", verdict("wait", "UPGRADE_JOB_HANDOFF_UNSUPPORTED"), Next::recheck,
         "旧后台尚不支持任务无中断移交，已保留运行。请在任务结束后更新。",
         "旧后台尚不支持任务无中断移交，已保留运行。请在任务结束后更新。", true, false, false},
        {"handoff prefix", verdict("wait", "UPGRADE_JOB_HANDOFF_LOST"), Next::recheck,
         "任务续接尚未通过核验，已保留原后台；可导出诊断日志。", "任务续接尚未通过核验，已保留原后台；可导出诊断日志。",
         true, false, false},
        {"computer job prefix", verdict("wait", "COMPUTER_JOB_X"), Next::recheck,
         "任务续接尚未通过核验，已保留原后台；可导出诊断日志。", "任务续接尚未通过核验，已保留原后台；可导出诊断日志。",
         true, false, false},
        {"non transferable", verdict("wait", "UPGRADE_NON_TRANSFERABLE_CHILD_ACTIVE"), Next::recheck,
         "任务续接尚未通过核验，已保留原后台；可导出诊断日志。", "任务续接尚未通过核验，已保留原后台；可导出诊断日志。",
         true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each row, since decide() changes it in place and one row's result
        // would otherwise leak into the next.
        auto state = busyState();
        EXPECT_EQ(UpgradeDecision::decide(state, {c.verdict, std::nullopt}), c.next);
        EXPECT_EQ(state.message, c.message);
        EXPECT_EQ(state.upgradeNotice, c.notice);
        EXPECT_EQ(state.observingExternalRuntime, c.observing);
        EXPECT_EQ(state.upgradeNeedsConfirmation, c.needsConfirmation);
        EXPECT_EQ(state.forceUpgradeNeedsConfirmation, c.needsForce);
        EXPECT_FALSE(state.portDialogRequested);
    }
}

// The notice depends on three optional fields of the verdict, while the port finding and its
// prompt token are forgotten in each row.
TEST(UpgradeDecision, startForgetsThePortFindingAndAnnouncesTheHandover) {
    struct Case {
        std::optional<bool> upgraded;
        std::optional<bool> forced;
        std::optional<int64_t> retained;
        std::optional<std::string> notice;
    };
    // The rows show the precedence. Without upgraded there is no notice, even with forced set and
    // 2 jobs retained. With upgraded, 2 retained jobs win over forced; with 0 retained, forced
    // chooses the "ended" text. An unset forced reads like false, and an unset job count like 0.
    const Case cases[] = {
        {std::nullopt, true, 2, std::nullopt},
        {true, true, 2, "旧后台已正常交接，正在启动新版；原任务继续运行。"},
        {true, true, 0, "旧后台已结束，正在启动新版；配对与缓存保留。"},
        {true, std::nullopt, 0, "旧后台已正常退出，正在启动新版；配对与缓存保留。"},
        {true, false, std::nullopt, "旧后台已正常退出，正在启动新版；配对与缓存保留。"},
    };
    for (const auto& c : cases) {
        auto state = busyState();
        UpgradeResult start = verdict("start");
        start.upgraded = c.upgraded;
        start.forced = c.forced;
        start.independentJobsRetained = c.retained;
        EXPECT_EQ(UpgradeDecision::decide(state, {start, clearPort()}), Next::launch);
        EXPECT_EQ(state.upgradeNotice, c.notice);
        EXPECT_EQ(state.portConflict, std::nullopt);
        EXPECT_EQ(state.lastPortPromptToken, std::nullopt);
    }
}

TEST(UpgradeDecision, clearPortAnswerForgetsTheFindingForEveryVerdictButPortConflict) {
    auto state = busyState();
    // A wait does not itself concern the port, yet the clear answer that comes with it removes the
    // old finding and its token.
    UpgradeDecision::decide(state, {verdict("wait"), clearPort()});
    EXPECT_EQ(state.portConflict, std::nullopt);
    EXPECT_EQ(state.lastPortPromptToken, std::nullopt);

    state = busyState();
    // No answer is not a clear answer: without fresh knowledge of the port, the old finding and
    // its token stay.
    UpgradeDecision::decide(state, {verdict("reuse"), std::nullopt});
    EXPECT_TRUE(state.portConflict);
    EXPECT_EQ(state.lastPortPromptToken, "old");
}

// The dialog is requested when the finding's token differs from the last one prompted, so repeated
// checks of an unchanged conflict do not ask again.
TEST(UpgradeDecision, sameFindingTwiceAsksForTheDialogOnce) {
    UpgradeDecision::State state;
    // Set to true beforehand so that the false expected below is a change made by decide().
    state.observingExternalRuntime = true;
    const UpgradeDecision::Check check{UpgradeDecision::portConflictVerdict(), occupied("tok")};
    EXPECT_EQ(UpgradeDecision::decide(state, check), Next::observe);
    EXPECT_TRUE(state.portDialogRequested);
    EXPECT_FALSE(state.observingExternalRuntime);
    EXPECT_EQ(state.upgradeNotice, "连接端口被占用：\nnode · PID 4711 · TCP 10444");
    EXPECT_EQ(state.message, "等待用户确认端口处理；不会自动结束进程。");
    EXPECT_EQ(state.lastPortPromptToken, "tok");
    // Emptied to show that the second pass writes the message again, although it asks for no
    // dialog. The request flag also falls back to false, so it holds for one decision only.
    state.message.clear();
    UpgradeDecision::decide(state, check);
    EXPECT_FALSE(state.portDialogRequested);
    EXPECT_EQ(state.message, "等待用户确认端口处理；不会自动结束进程。");

    // The stored token is "tok" and this one is "new", so the user is asked again.
    UpgradeDecision::decide(state, {UpgradeDecision::portConflictVerdict(), occupied("new")});
    EXPECT_TRUE(state.portDialogRequested);
}

// A port conflict without a port answer still has to give the user something to see: a finding in
// state "unavailable" that cannot be cleaned takes its place. The fresh state holds no earlier
// token, so the dialog is requested.
TEST(UpgradeDecision, missingPortAnswerUsesTheSubstituteFinding) {
    UpgradeDecision::State state;
    UpgradeDecision::decide(state, {UpgradeDecision::portConflictVerdict(), std::nullopt});
    ASSERT_TRUE(state.portConflict);
    EXPECT_EQ(state.portConflict->state, "unavailable");
    EXPECT_EQ(state.portConflict->canClean, false);
    EXPECT_EQ(state.upgradeNotice, "连接端口占用者暂时无法读取，未启动第二个后台。");
    EXPECT_EQ(state.lastPortPromptToken, "PORT_RECOVERY_UNAVAILABLE");
    EXPECT_TRUE(state.portDialogRequested);
}

// The fallback runs from confirmation token to reason to the fixed word "unavailable", so even a
// finding with neither has a token to compare.
TEST(UpgradeDecision, promptTokenPrefersTokenThenReason) {
    EXPECT_EQ(UpgradeDecision::promptToken(occupied("t", "r")), "t");
    EXPECT_EQ(UpgradeDecision::promptToken(occupied(std::nullopt, "r")), "r");
    EXPECT_EQ(UpgradeDecision::promptToken(occupied(std::nullopt)), "unavailable");
}

TEST(PortConflictTexts, ownerTextAndExplanation) {
    PortConflict finding = occupied("t");
    // The four owners cover the choice of name. A filled fourth field replaces the third, so "x"
    // is shown as Vessik; an empty or unset one leaves the third. An unset third field gives the
    // unknown-process text, but an empty one stays empty, which is why the last line begins with a
    // space.
    finding.owners = {{1, 10444, "node", "", true},
                      {2, 10444, std::nullopt, std::nullopt, false},
                      {3, 80, "x", "Vessik", true},
                      {4, 81, "", std::nullopt, true}};
    EXPECT_EQ(finding.ownerText(),
              "node · PID 1 · TCP 10444\n未知进程 · PID 2 · TCP 10444\nVessik · PID 3 · TCP 80\n · PID 4 · TCP 81");
    EXPECT_EQ(PortConflict{}.ownerText(), "");

    // Stands in for the translation and returns each text unchanged, so the expected strings are
    // the source texts.
    const auto same = [](std::string_view text) { return std::string(text); };
    // Keeps only the owner with PID 1. With canClean still true and no mode or reason, the
    // explanation is just the owner line, a blank line and the warning.
    finding.owners.resize(1);
    EXPECT_EQ(
        finding.explanation(same),
        "node · PID 1 · TCP 10444\n\n结束这些进程可能中断其任务并丢失未保存内容。只处理这次确认的进程，不删除用户文件、配对、缓存或 QUIB 数据；进程变化后需要重新确认。");
    // Now each optional part appears, in this order: the reason's text, the placeholder for an
    // empty owner list, the warning for force mode, and the closing line about missing identity or
    // permission. An unset canClean counts as not cleanable.
    finding.canClean.reset();
    finding.mode = "force";
    finding.reason = "PORT_OCCUPIER_CHANGED_OR_UNVERIFIED";
    finding.owners.clear();
    EXPECT_EQ(
        finding.explanation(same),
        "占用主体已变化，请重新核对。\n\n占用进程暂时无法读取。\n\n正常结束尚未完成。强制结束可能中断这些程序的任务并丢失未保存内容。只处理这次确认的进程，不删除用户文件、配对、缓存或 QUIB 数据；进程变化后需要重新确认。\n当前无法安全确认进程身份或没有结束它的权限，请在系统监视器核对；不会自动提权或结束其他进程。");
    // The brackets mark whatever passed through the callback, so a leading "[" shows that the
    // first text, the one for the reason, was handed to the translation.
    const auto marked = [](std::string_view text) { return "[" + std::string(text) + "]"; };
    EXPECT_EQ(finding.explanation(marked).substr(0, 1), "[");
}

}  // namespace
}  // namespace vessik
