// The updater's state machine with a clock the test moves and a scripted worker: every road of
// the phase table, overlapping requests, the 3-second re-check and the 6-hour loop, the
// notifications once per build and the failure records.
#include <condition_variable>
#include <deque>
#include <mutex>

#include <QPointer>

#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "localization/UILanguageChoice.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DockTile.h"
#include "support/TempDir.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Result = ConnectorUpdater::Result;
using Release = ConnectorUpdater::Release;

// Time stands still here unless a test calls advance, and the wake-ups then run on the thread that
// called it. That lets a test stop one millisecond short of a deadline and know that nothing has
// run.
class FakeClock : public UpdaterClock {
public:
    // Counts from a fixed start, so stored times are repeatable: after three seconds of advance
    // this gives 1'700'000'003'000.
    double nowMs() const override { return 1'700'000'000'000.0 + static_cast<double>(m_elapsed.count()); }
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> wake) override {
        // The caller owns the handle and the list below only watches it. Destroying the handle is
        // therefore how a wake-up is cancelled, with no call back into the clock.
        auto handle = std::make_unique<Handle>();
        // Keeps the absolute moment, not the delay, so entries need no update when time moves: a 3
        // s delay asked for at 10 s is stored as 13 s.
        m_pending.push_back({m_elapsed + delay, std::move(wake), handle.get()});
        return handle;
    }
    // Moves time on, waking every live wake-up that falls due, earliest first.
    void advance(std::chrono::milliseconds by) {
        // The end point is fixed before the loop because m_elapsed changes with each wake-up that
        // runs.
        const auto until = m_elapsed + by;
        for (;;) {
            // Swept again on each pass, since the wake-up just run may have dropped the handle of
            // another one that was due in the same stretch.
            std::erase_if(m_pending, [](const Wake& p) { return !p.handle; });
            auto next = std::min_element(m_pending.begin(), m_pending.end(),
                                         [](const Wake& a, const Wake& b) { return a.due < b.due; });
            // A wake-up due exactly at the end point still runs, so 2999 ms followed by 1 ms fires
            // a 3 s delay.
            if (next == m_pending.end() || next->due > until) break;
            // Time is set to the due moment before the call, so a wake-up that asks for another
            // one counts from there. A loop that renews itself every 6 hours thus wakes three
            // times in one advance of 18 hours.
            m_elapsed = next->due;
            // The callback is moved out and its entry erased before it is called. It may call
            // after(), which appends to the vector and can invalidate `next`.
            auto wake = std::move(next->wake);
            m_pending.erase(next);
            wake();
        }
        // Covers the rest of the stretch after the last wake-up, or all of it when none was due.
        m_elapsed = until;
    }
    // The delays still to run of the live wake-ups.
    std::vector<std::chrono::milliseconds> pending() {
        // Cancelled entries stay in the list until a sweep, so they are removed before counting;
        // otherwise a dropped wake-up would look as if it were still to come.
        std::erase_if(m_pending, [](const Wake& p) { return !p.handle; });
        std::vector<std::chrono::milliseconds> left;
        for (const auto& p : m_pending) left.push_back(p.due - m_elapsed);
        std::sort(left.begin(), left.end());
        return left;
    }

private:
    // A wake-up is live while its handle is.
    class Handle final : public QObject, public DelayedTasks::Pending {};
    struct Wake {
        std::chrono::milliseconds due;
        std::function<void()> wake;
        // Becomes null by itself when the handle is destroyed. QPointer can only watch a QObject,
        // which is why Handle derives from it.
        QPointer<QObject> handle;
    };
    std::chrono::milliseconds m_elapsed{0};
    std::vector<Wake> m_pending;
};

// The update script as the updater sees it: answers in order, every call kept; a closed gate
// holds a step until the test opens it.
struct Script {
    // The arguments of one step, kept so that tests can check what the updater asked for as well
    // as how it reacted to the answer.
    struct Call {
        std::string resources, directory, action;
        int64_t current;
        std::optional<int64_t> target;
    };
    // Guards the fields below. A step can be held at the gate while the test goes on, so the two
    // run on different threads.
    std::mutex mutex;
    std::condition_variable opened;
    std::deque<Result> answers;
    std::vector<Call> calls;
    // Open by default, so only the tests about a step in progress have to deal with the gate.
    bool gateOpen = true;

    Result step(const std::string& resources, const std::string& directory, int64_t current, const std::string& action,
                std::optional<int64_t> target) {
        // A unique_lock, because the wait below has to release the mutex; setGate, answer and
        // actions would otherwise block for as long as a step is held.
        std::unique_lock lock(mutex);
        // Recorded before the wait, so a step that is still held already shows in actions().
        calls.push_back({resources, directory, action, current, target});
        opened.wait(lock, [this] { return gateOpen; });
        // The answer is taken only after the gate opens, so a test may queue it while the step is
        // held. A step nobody expected gets a failure at once instead of hanging, and shows up as
        // a wrong phase or reason.
        if (answers.empty()) return Result::failed("TEST_NO_ANSWER");
        Result answer = answers.front();
        answers.pop_front();
        return answer;
    }
    void answer(Result result) {
        std::lock_guard lock(mutex);
        answers.push_back(std::move(result));
    }
    void setGate(bool open) {
        {
            std::lock_guard lock(mutex);
            gateOpen = open;
        }
        // Notified after the lock is released, so the woken step does not run straight into a
        // mutex still held here.
        opened.notify_all();
    }
    // Returns copies made under the lock, so it can be asked while a step is held.
    std::vector<std::string> actions() {
        std::lock_guard lock(mutex);
        std::vector<std::string> names;
        for (const auto& call : calls) names.push_back(call.action);
        return names;
    }
};

// Both builds are higher than the fixture's running build 100. They differ in build and version,
// which lets a test tell which one a notification was about.
const Release kRelease120{120, "1.2.0", 4096, {{"zh", "修复"}, {"en", "Fixes"}}};
const Release kRelease121{121, "1.2.1", 4096, {}};

Result available(const Release& release = kRelease120) { return {"available", release, {}, {}}; }
// The file matters only when an install was asked for; a check or a download reaches "ready"
// without one.
Result ready(const Release& release = kRelease120, std::optional<std::string> file = std::nullopt) {
    return {"ready", release, {}, std::move(file)};
}
// Carries no release, which is what makes the updater forget the one it knew.
Result current() { return {"current", {}, {}, {}}; }

class Updater : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureWidgetApplication();
        // The notification's body follows the interface language chosen by the user.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
        // A fresh file for each test, so switches, the last build told and failure records do not
        // leak between tests. Making a second updater on the same object plays a restart of the
        // application.
        defaults = std::make_unique<UserDefaults>(dir.file("defaults.json"));
        QObject::connect(&inApp, &NotificationCenter::posted, [this](const QString& name) { posted.push_back(name); });
    }

    // The language choice lives in the standard defaults and not in the fixture's own file, so it
    // has to be taken back here or it would outlast the test.
    void TearDown() override { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    // Builds an updater from the members as they are now. The bundle facts and the script are
    // copied in, so a test changes those before calling this. `delivery` and `openAnswer` are read
    // through the fixture at each call and may change later.
    std::unique_ptr<ConnectorUpdater> make(bool inspection = false) {
        ConnectorUpdater::Environment env;
        env.defaults = defaults.get();
        env.bundle = bundle;
        // Holds its own shared pointer to the script. A step that outlives its updater still has a
        // script to run on, and a test may put a new one in `script` without touching updaters
        // made earlier.
        env.worker = [script = script](const std::string& r, const std::string& d, int64_t c, const std::string& a,
                                       std::optional<int64_t> t) { return script->step(r, d, c, a, t); };
        env.clock = &clock;
        env.dockTile = &tile;
        env.inApp = &inApp;
        // Keeps the request and reports the chosen outcome at once, within the call. `delivered`
        // therefore counts attempts, including those that are refused or fail.
        env.deliver = [this](const UserNotificationCenter::Request& request,
                             std::function<void(ConnectorUpdater::Delivery)> done) {
            delivered.push_back(request);
            done(delivery);
        };
        // Keeps each request to open a package and answers with the pid the test chose. No pid
        // stands for an installer that could not be started.
        env.openPackage = [this](const std::string& package, int64_t running) -> std::optional<pid_t> {
            std::lock_guard lock(openedMutex);
            opened.emplace_back(package, running);
            return openAnswer;
        };
        auto updater = std::make_unique<ConnectorUpdater>(state, inspection, std::move(env));
        // The raw pointer stays valid for as long as it is used, because Qt drops the connection
        // when the sender, which is the updater itself, is destroyed.
        QObject::connect(updater.get(), &ConnectorUpdater::changed, [this, u = updater.get()] {
            // Keeps changes of phase, not signals: a repeated signal in the same phase adds
            // nothing, and "idle" is skipped while the list is empty. A check that ends current
            // gives "checking", "current", however often changed was emitted.
            if (phases.empty() ? u->phase() != "idle" : phases.back() != u->phase()) phases.push_back(u->phase());
        });
        return updater;
    }

    // Turns the event loop until no step runs.
    static void settle(ConnectorUpdater& updater) {
        // One call covers a check and the download that follows it by itself, as the tests below
        // expect both actions after a single settle. On a timeout the ASSERT leaves only this
        // function; the calling test is marked failed but goes on.
        ASSERT_TRUE(test::waitFor([&] { return !updater.busy(); }));
    }

    std::optional<std::string> lastFailure() const {
        // Reads the stored record and not the updater's reason, because some reasons are shown to
        // the user without being recorded.
        const auto record = defaults->value(ConnectorUpdater::kLastUIFailureKey);
        if (!record) return std::nullopt;
        return record->at("reasonCode").get<std::string>();
    }

    test::TempDir dir;
    // Nothing creates this folder. The worker is scripted and the package check accepts names that
    // have no file behind them, so the path is only passed on and compared.
    std::string state = "/state";
    std::unique_ptr<UserDefaults> defaults;
    FakeClock clock;
    std::shared_ptr<Script> script = std::make_shared<Script>();
    // The build is text, as a bundle gives it; the steps must receive it as the number 100.
    ConnectorUpdater::BundleFacts bundle{"/bundle/Resources", "100", "com.tesmor.vessik.connector"};
    DockTile tile;
    NotificationCenter inApp;
    std::vector<QString> posted;
    std::vector<UserNotificationCenter::Request> delivered;
    ConnectorUpdater::Delivery delivery = ConnectorUpdater::Delivery::delivered;
    std::mutex openedMutex;
    std::vector<std::pair<std::string, int64_t>> opened;
    std::optional<pid_t> openAnswer;  // refused unless a test sets a pid
    std::vector<std::string> phases;
};

TEST_F(Updater, automaticRoadsFromStart) {
    // The switches and answers go in; the actions, the phases and whether the user is told must
    // come out.
    struct Road {
        const char* name;
        bool automatic, autoDownload;
        std::vector<Result> answers;
        std::vector<std::string> actions, phases;
        bool told;  // badge, in-application and user notification
    };
    // With automatic download on, "available" is only passed through and the user is told at
    // "ready". The failed download shows this: it passes "available" too, yet nobody is told. With
    // the switch off, "available" is where it stops, so it tells there.
    const std::vector<Road> roads = {
        {"downloads at once and tells when ready",
         true,
         true,
         {available(), ready()},
         {"check", "download"},
         {"checking", "available", "downloading", "ready"},
         true},
        {"stops at available and tells", true, false, {available()}, {"check"}, {"checking", "available"}, true},
        {"current says nothing", true, true, {current()}, {"check"}, {"checking", "current"}, false},
        {"nothing without automatic checks", false, true, {}, {}, {}, false},
        {"failed check", true, true, {Result::failed("UPDATE_FEED_DOWN")}, {"check"}, {"checking", "failed"}, false},
        {"failed download",
         true,
         true,
         {available(), Result::failed("UPDATE_INSUFFICIENT_SPACE")},
         {"check", "download"},
         {"checking", "available", "downloading", "failed"},
         false},
        {"ready found by the check", true, false, {ready()}, {"check"}, {"checking", "ready"}, true},
    };
    for (const auto& road : roads) {
        // A new script for each road, so answers left over or calls made on one road cannot be
        // counted on the next.
        script = std::make_shared<Script>();
        phases.clear();
        posted.clear();
        delivered.clear();
        tile.setBadgeLabel({});
        // The roads share build 120 and one defaults file. Without this only the first road that
        // tells would do so, as a build is told once.
        defaults->remove(ConnectorUpdater::kNotifiedKey);
        defaults->set(ConnectorUpdater::kAutomaticKey, road.automatic);
        defaults->set(ConnectorUpdater::kDownloadKey, road.autoDownload);
        // Queued before start(), which begins the automatic check itself.
        for (const auto& answer : road.answers) script->answer(answer);
        auto updater = make();
        updater->start();
        settle(*updater);
        EXPECT_EQ(script->actions(), road.actions) << road.name;
        EXPECT_EQ(phases, road.phases) << road.name;
        EXPECT_EQ(tile.badgeLabel(), road.told ? "\u2191" : "") << road.name;
        EXPECT_EQ(posted.size(), road.told ? 1u : 0u) << road.name;
        EXPECT_EQ(delivered.size(), road.told ? 1u : 0u) << road.name;
        // Holds on the road without automatic checks as well: being active comes from start(), not
        // from a step having run.
        EXPECT_TRUE(updater->active()) << road.name;
        for (const auto& call : script->calls) {
            EXPECT_EQ(call.resources, "/bundle/Resources");
            EXPECT_EQ(call.directory, "/state");
            EXPECT_EQ(call.current, 100);
        }
    }
}

TEST_F(Updater, theDownloadNamesTheKnownReleaseAndTheCheckNone) {
    // Neither switch is set in this test. The two answers are both used up because automatic
    // checks and automatic downloads are on by default.
    script->answer(available());
    script->answer(ready());
    auto updater = make();
    updater->start();
    settle(*updater);
    ASSERT_EQ(script->calls.size(), 2u);
    // A check cannot name a build, as it is the step that finds one; the download then passes on
    // the build that the check reported.
    EXPECT_EQ(script->calls[0].target, std::nullopt);
    EXPECT_EQ(script->calls[1].target, 120);
    // The notification of a ready release says so, titled with version and build.
    ASSERT_EQ(delivered.size(), 1u);
    // The build is part of the identifier, so notifications for different builds have different
    // identifiers.
    EXPECT_EQ(delivered[0].identifier, "vessik-connector-update-120");
    EXPECT_EQ(delivered[0].title, "Vessik Connector 1.2.0 (120)");
    EXPECT_EQ(delivered[0].body, "Connector 更新已准备好，打开应用即可安装。");
    EXPECT_EQ(updater->message(), "更新已下载并通过签名核验，可以安装。");
}

TEST_F(Updater, messagesFollowPhaseActionAndReason) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    auto updater = make();
    EXPECT_EQ(updater->message(), "自动检查更新，准备好后提醒你安装。");
    updater->start();
    script->answer(Result::failed("UPDATE_INSUFFICIENT_SPACE"));
    settle(*updater);
    // A failed check shows the check text whatever its reason.
    EXPECT_EQ(updater->phase(), "failed");
    EXPECT_EQ(updater->reason(), "UPDATE_INSUFFICIENT_SPACE");
    EXPECT_EQ(updater->message(), "暂时无法检查更新，当前已安装的 Connector 继续运行；可重试或导出诊断日志。");
    EXPECT_TRUE(updater->hasNotice());

    script->answer(available());
    updater->check(true);
    settle(*updater);
    EXPECT_EQ(updater->message(), "发现 Connector 新版本。");
    // A step that succeeds clears the reason of the failure before it.
    EXPECT_EQ(updater->reason(), std::nullopt);
    // The same code as in the failed check above, now from a download, and this time it gets a
    // text of its own. The message depends on which action failed as well as on why.
    script->answer(Result::failed("UPDATE_INSUFFICIENT_SPACE"));
    updater->download();
    settle(*updater);
    EXPECT_EQ(updater->message(), "更新下载所需空间不足，请释放空间后重试。");
    script->answer(Result::failed("UPDATE_DOWNLOAD_FAILED"));
    // Accepted although the phase is "failed", because the release from the earlier check is still
    // known. The code answered here has no text of its own and falls back to the general one.
    updater->download();
    settle(*updater);
    EXPECT_EQ(updater->message(), "更新暂未完成，现有版本继续运行；可重试或导出诊断日志。");
    // The release stays known through failures.
    EXPECT_EQ(updater->release(), kRelease120);
}

TEST_F(Updater, currentClearsTheKnownReleaseAndTheBadge) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    script->answer(available());
    auto updater = make();
    updater->start();
    settle(*updater);
    ASSERT_EQ(tile.badgeLabel(), "\u2191");
    script->answer(current());
    // Not a user's check. That is why being up to date gives no notice at the end, whereas the
    // same answer to a check(true) does.
    updater->check(false);
    settle(*updater);
    EXPECT_EQ(updater->release(), std::nullopt);
    EXPECT_EQ(tile.badgeLabel(), "");
    EXPECT_EQ(updater->message(), "Connector 已是最新版本。");
    EXPECT_FALSE(updater->hasNotice());
}

// Each request is tried and none may leave a trace: no step, no wake-up in the clock and no
// remembered manual check. Nothing has to settle, as no step begins.
TEST_F(Updater, inspectionNeverStarts) {
    auto updater = make(true);
    updater->start();
    updater->check(true);
    updater->download();
    updater->install();
    EXPECT_FALSE(updater->active());
    EXPECT_FALSE(updater->manuallyChecked());
    EXPECT_TRUE(script->actions().empty());
    EXPECT_TRUE(clock.pending().empty());
    EXPECT_EQ(updater->phase(), "idle");
}

TEST_F(Updater, manualCheckNeedsAStartedUpdaterAndIsRemembered) {
    defaults->set(ConnectorUpdater::kAutomaticKey, false);
    auto updater = make();
    // Before start() the request is dropped and not saved up: the flag stays false and start()
    // below runs no step for it.
    updater->check(true);
    EXPECT_FALSE(updater->manuallyChecked());
    EXPECT_FALSE(updater->hasNotice());
    updater->start();
    EXPECT_TRUE(script->actions().empty());
    script->answer(current());
    updater->check(true);
    settle(*updater);
    EXPECT_TRUE(updater->manuallyChecked());
    EXPECT_TRUE(updater->hasNotice());
    script->answer(current());
    // A later check that the user did not ask for leaves the flag set; it is not a note about the
    // latest check alone.
    updater->check(false);
    settle(*updater);
    EXPECT_TRUE(updater->manuallyChecked());
}

TEST_F(Updater, overlappingRequestsWaitForTheRunningStep) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    script->answer(available());
    auto updater = make();
    updater->start();
    settle(*updater);

    // Closed only after the first check has settled, so the step held from here on is the
    // download.
    script->setGate(false);
    script->answer(ready());
    updater->download();
    ASSERT_TRUE(updater->busy());
    EXPECT_TRUE(updater->hasNotice());
    EXPECT_EQ(updater->phase(), "downloading");
    // Five events arrive while the download is held: a check, a second download, an install, a
    // change of the switch and the loop's wake-up. They are dropped and not queued, so the list of
    // actions ends with the one download.
    updater->check(true);
    updater->download();
    updater->install();
    updater->setAutoDownload(true);
    clock.advance(ConnectorUpdater::kPollInterval);
    // A check refused because a step was running does not count as a manual check either.
    EXPECT_FALSE(updater->manuallyChecked());
    script->setGate(true);
    settle(*updater);
    EXPECT_EQ(script->actions(), (std::vector<std::string>{"check", "download"}));
    EXPECT_EQ(updater->phase(), "ready");
}

TEST_F(Updater, waitingRechecksAfterThreeSecondsUnlessTheUserSteps) {
    script->answer(Result::waiting("UPDATE_CHECK_BUSY"));
    auto updater = make();
    updater->start();
    settle(*updater);
    EXPECT_EQ(updater->phase(), "waiting");
    EXPECT_EQ(updater->message(), "更新正在后台准备，完成后会提醒你。");
    EXPECT_EQ(lastFailure(), std::nullopt);  // shown, not recorded
    // One millisecond short of the 3 s delay. The next advance, of 1 ms, lands exactly on it and
    // must fire.
    clock.advance(2999ms);
    EXPECT_EQ(script->actions().size(), 1u);
    script->answer(current());
    clock.advance(1ms);
    settle(*updater);
    EXPECT_EQ(script->actions().size(), 2u);
    EXPECT_EQ(updater->phase(), "current");

    // A user's check within the 3 s cancels the pending re-check.
    script->answer(Result::waiting("UPDATE_CHECK_BUSY"));
    updater->check(true);
    settle(*updater);
    clock.advance(1s);
    script->answer(current());
    updater->check(true);
    settle(*updater);
    clock.advance(10s);
    // The steps are the first check, its re-check and the two checks by the user. A re-check left
    // over from the third would have been a fifth within these ten seconds.
    EXPECT_EQ(script->actions().size(), 4u);
    // The clock has moved 3 s, then 1 s, then 10 s since start(), so the loop's wake-up has 14 s
    // less than its interval to run. It is the only one left, which proves that the re-check was
    // cancelled and not merely late.
    EXPECT_EQ(clock.pending(), (std::vector<std::chrono::milliseconds>{ConnectorUpdater::kPollInterval - 14s}));
}

TEST_F(Updater, waitingGivesUpAfterItsBound) {
    // With automatic checks off, the steps counted below come from the one check and its
    // re-checks.
    defaults->set(ConnectorUpdater::kAutomaticKey, false);
    auto updater = make();
    updater->start();
    // One answer more than the limit: the first check uses one and each allowed re-check another.
    // With a limit of 2 that would be three answers and three steps.
    for (int i = 0; i <= ConnectorUpdater::kWaitingRetryLimit; ++i)
        script->answer(Result::waiting("UPDATE_CHECK_BUSY"));
    updater->check(false);
    settle(*updater);
    for (int i = 0; i < ConnectorUpdater::kWaitingRetryLimit; ++i) {
        ASSERT_EQ(updater->phase(), "waiting") << i;
        clock.advance(ConnectorUpdater::kRetryDelay);
        settle(*updater);
    }
    EXPECT_EQ(script->actions().size(), static_cast<std::size_t>(ConnectorUpdater::kWaitingRetryLimit + 1));
    // The last "waiting" answer is turned into a failure that keeps the worker's reason, so the
    // user sees a result and not an endless wait.
    EXPECT_EQ(updater->phase(), "failed");
    EXPECT_EQ(updater->reason(), "UPDATE_CHECK_BUSY");
    // Long enough for many more re-checks, so a count that stays the same shows that none is
    // pending.
    clock.advance(1min);
    EXPECT_EQ(script->actions().size(), static_cast<std::size_t>(ConnectorUpdater::kWaitingRetryLimit + 1));
    // The user's next check starts a new count.
    script->answer(Result::waiting("UPDATE_CHECK_BUSY"));
    script->answer(current());
    updater->check(true);
    settle(*updater);
    EXPECT_EQ(updater->phase(), "waiting");
    clock.advance(ConnectorUpdater::kRetryDelay);
    settle(*updater);
    EXPECT_EQ(updater->phase(), "current");
}

TEST_F(Updater, sixHourLoopChecksOnlyWhenAutomaticAndIdle) {
    auto updater = make();
    script->answer(current());
    updater->start();
    settle(*updater);
    script->answer(current());
    // Stops 1 ms before the loop is due; the next advance completes the interval and brings the
    // second step.
    clock.advance(ConnectorUpdater::kPollInterval - 1ms);
    EXPECT_EQ(script->actions().size(), 1u);
    clock.advance(1ms);
    settle(*updater);
    EXPECT_EQ(script->actions().size(), 2u);

    // A step still running when the loop wakes is left alone.
    script->setGate(false);
    script->answer(current());
    updater->check(true);
    // The loop wakes while the check is held. The wake-up is not made up for afterwards, so the
    // total is three steps and not four.
    clock.advance(ConnectorUpdater::kPollInterval);
    script->setGate(true);
    settle(*updater);
    EXPECT_EQ(script->actions().size(), 3u);

    updater->setAutomatic(false);
    // Three whole intervals, so a check that was merely put off to a later turn of the loop would
    // be noticed too.
    clock.advance(ConnectorUpdater::kPollInterval * 3);
    EXPECT_EQ(script->actions().size(), 3u);
    EXPECT_EQ(defaults->boolean(ConnectorUpdater::kAutomaticKey), false);
    // Turning it on checks at once.
    script->answer(current());
    updater->setAutomatic(true);
    settle(*updater);
    EXPECT_EQ(script->actions().size(), 4u);
    EXPECT_EQ(defaults->boolean(ConnectorUpdater::kAutomaticKey), true);
}

TEST_F(Updater, turningAutoDownloadOnDownloadsAnAvailableRelease) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    script->answer(available());
    auto updater = make();
    updater->start();
    settle(*updater);
    EXPECT_FALSE(updater->autoDownload());
    script->answer(ready());
    updater->setAutoDownload(true);
    // Read before settle(): the download begins inside the setter and does not wait for the next
    // turn of the loop.
    EXPECT_EQ(updater->phase(), "downloading");
    settle(*updater);
    EXPECT_EQ(updater->phase(), "ready");
    EXPECT_EQ(defaults->boolean(ConnectorUpdater::kDownloadKey), true);
}

TEST_F(Updater, installOpensOnlyAVerifiedPackageInTheCache) {
    const std::string good = "/state/connector-updates-v1/update-120-3f2a.pkg";
    // `file` is the verify step's answer and `started` the installer's. `opens` tells whether the
    // package may reach the installer at all, which is separate from whether the installer then
    // starts.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<pid_t> started;
        std::string phase;
        std::optional<std::string> reason;
        bool opens;
    };
    // The cases with a bad or missing file have an installer that would succeed, so their failure
    // can only come from the check of the path. In "installer refuses" the path is good and only
    // the pid is missing.
    const std::vector<Case> cases = {
        {"opened", good, 4242, "installer", std::nullopt, true},
        {"installer refuses", good, std::nullopt, "failed", "UPDATE_INSTALLER_OPEN_FAILED", true},
        {"no file", std::nullopt, 4242, "failed", "UPDATE_PENDING_INVALID", false},
        {"other folder", "/state/other/update-120-3f2a.pkg", 4242, "failed", "UPDATE_PENDING_INVALID", false},
        {"upper-case name", "/state/connector-updates-v1/Update-120-3f2a.pkg", 4242, "failed", "UPDATE_PENDING_INVALID",
         false},
    };
    for (const auto& c : cases) {
        script = std::make_shared<Script>();
        opened.clear();
        // Cleared so that the record read below belongs to this case; the "opened" case expects
        // none.
        defaults->remove(ConnectorUpdater::kLastUIFailureKey);
        openAnswer = c.started;
        script->answer(available());
        script->answer(ready());
        auto updater = make();
        updater->start();
        settle(*updater);
        ASSERT_EQ(updater->phase(), "ready") << c.name;
        // The answer to the verify step. It is the step that must supply the file; the "ready"
        // reached before came without one.
        script->answer(ready(kRelease120, c.file));
        updater->install();
        // Shown as soon as install() returns, before the step has answered.
        EXPECT_EQ(updater->phase(), "verifying") << c.name;
        EXPECT_EQ(updater->message(), "正在核验更新签名…");
        settle(*updater);
        EXPECT_EQ(updater->phase(), c.phase) << c.name;
        EXPECT_EQ(updater->reason(), c.reason) << c.name;
        // Both failure codes of an install are recorded as well as shown, so the stored code has
        // to equal the reason in each case, including none for "opened".
        EXPECT_EQ(lastFailure(), c.reason) << c.name;
        EXPECT_EQ(script->calls.back().target, 120) << c.name;
        ASSERT_EQ(opened.size(), c.opens ? 1u : 0u) << c.name;
        if (c.opens) {
            // The installer call gets the running build, 100, next to the path, not the build
            // being installed.
            EXPECT_EQ(opened[0], std::make_pair(good, int64_t{100})) << c.name;
        }
        if (c.phase == "installer") {
            EXPECT_EQ(updater->message(), "已打开系统安装器；安装完成后会重新打开 Connector。");
        } else {
            EXPECT_EQ(updater->message(), "更新暂未完成，现有版本继续运行；可重试或导出诊断日志。") << c.name;
        }
    }
}

TEST_F(Updater, installNeedsAReadyRelease) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    script->answer(available());
    auto updater = make();
    // Too early, as the updater has not started; the call is dropped and leaves nothing behind for
    // later.
    updater->install();
    updater->start();
    settle(*updater);
    updater->install();  // "available", not "ready"
    EXPECT_EQ(script->actions(), std::vector<std::string>{"check"});
    // A verify answer that arrives for a download (no install asked) opens nothing.
    script->answer(ready(kRelease120, "/state/connector-updates-v1/update-120-3f2a.pkg"));
    updater->download();
    settle(*updater);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(updater->phase(), "ready");
}

TEST_F(Updater, helperUnavailableIsRecordedAndTheFrontendRecordFollowsThePhase) {
    script->answer(Result::failed("UPDATE_HELPER_UNAVAILABLE"));
    auto updater = make();
    updater->start();
    settle(*updater);
    EXPECT_EQ(lastFailure(), "UPDATE_HELPER_UNAVAILABLE");
    const auto failure = defaults->value(ConnectorUpdater::kLastUIFailureKey);
    EXPECT_TRUE(failure->at("atMs").is_number());
    const auto frontend = defaults->value(ConnectorUpdater::kFrontendKey);
    ASSERT_TRUE(frontend);
    EXPECT_EQ(frontend->at("state"), "failed");
    // The clock has not moved since the failure, so equality shows that the record takes its time
    // from the updater's clock and not from the system's.
    EXPECT_DOUBLE_EQ(frontend->at("atMs").get<double>(), clock.nowMs());
    // Codes that only show are never recorded.
    for (const char* code : {"UPDATE_CACHE_UNSAFE", "UPDATE_CHECK_BUSY", "UPDATE_INSUFFICIENT_SPACE"}) {
        updater->recordUIFailure(code);
        EXPECT_EQ(lastFailure(), "UPDATE_HELPER_UNAVAILABLE");
    }
    // A code that is recorded replaces the one before it; a single record is kept.
    updater->recordUIFailure("UPDATE_NOTIFICATION_UNAVAILABLE");
    EXPECT_EQ(lastFailure(), "UPDATE_NOTIFICATION_UNAVAILABLE");
}

TEST_F(Updater, aBundleWithoutResourcesOrNumericBuildNeverSteps) {
    // Each entry lacks one thing: resources, a build, any digits, a whole number, a single sign,
    // or a number that fits. The last has twenty digits, and a signed 64-bit integer ends at
    // 9223372036854775807, which has nineteen.
    for (const auto& facts :
         std::vector<ConnectorUpdater::BundleFacts>{{std::nullopt, "100", "com.tesmor.vessik.connector"},
                                                    {"/r", std::nullopt, {}},
                                                    {"/r", "", {}},
                                                    {"/r", "1.2", {}},
                                                    {"/r", "++1", {}},
                                                    {"/r", "99999999999999999999", {}}}) {
        bundle = facts;
        auto updater = make();
        updater->start();
        updater->check(true);
        EXPECT_FALSE(updater->busy());
        // The updater stays idle and does not report a failure, even for a check by the user.
        EXPECT_EQ(updater->phase(), "idle");
    }
    EXPECT_TRUE(script->actions().empty());
    // One leading plus sign is accepted, unlike the two in "++1", and the steps get 100.
    bundle.version = "+100";
    script->answer(current());
    auto updater = make();
    updater->start();
    settle(*updater);
    ASSERT_EQ(script->calls.size(), 1u);
    EXPECT_EQ(script->calls[0].current, 100);
}

TEST_F(Updater, tellsOncePerBuildAcrossRestarts) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    // The second round plays a restart: a new updater on the same defaults. Four checks find build
    // 120 in all, and one notification comes out of them.
    for (int run = 0; run < 2; ++run) {
        script->answer(available());
        script->answer(available());
        auto updater = make();
        updater->start();
        settle(*updater);
        updater->check(false);
        settle(*updater);
    }
    EXPECT_EQ(posted, std::vector<QString>{ConnectorUpdater::kAvailable});
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].body, "Connector 有新版本，打开应用即可下载更新。");
    EXPECT_EQ(defaults->value(ConnectorUpdater::kNotifiedKey), json::Json(120));

    // A new build, higher or lower, is told again.
    script->answer(available(kRelease121));
    script->answer(available(kRelease120));
    auto updater = make();
    updater->start();
    settle(*updater);
    updater->check(false);
    settle(*updater);
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[1].identifier, "vessik-connector-update-121");
    EXPECT_EQ(delivered[2].identifier, "vessik-connector-update-120");

    // In English when that is the chosen language; the title is never translated.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    script->answer(available(kRelease121));
    updater->check(false);
    settle(*updater);
    ASSERT_EQ(delivered.size(), 4u);
    EXPECT_EQ(delivered[3].body, "A new version of Connector is available. Open the app to download the update.");
    EXPECT_EQ(delivered[3].title, "Vessik Connector 1.2.1 (121)");
}

TEST_F(Updater, notificationDeliveryOutcomes) {
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    // Switched off by the user: nothing recorded; badge and in-app notice still happen.
    delivery = ConnectorUpdater::Delivery::notAllowed;
    script->answer(available());
    auto updater = make();
    updater->start();
    settle(*updater);
    EXPECT_EQ(lastFailure(), std::nullopt);
    EXPECT_EQ(posted.size(), 1u);
    EXPECT_EQ(tile.badgeLabel(), "\u2191");

    // The service took nothing: recorded, and not retried for the same build.
    delivery = ConnectorUpdater::Delivery::failed;
    // Two checks find the same build. The second must not send another request, even though the
    // first one failed.
    script->answer(available(kRelease121));
    script->answer(available(kRelease121));
    updater->check(false);
    settle(*updater);
    EXPECT_EQ(lastFailure(), "UPDATE_NOTIFICATION_UNAVAILABLE");
    updater->check(false);
    settle(*updater);
    // One request for build 120, which was not allowed, and one for 121, which failed.
    EXPECT_EQ(delivered.size(), 2u);

    // Another bundle identifier: badge and in-app notice, no user notification.
    bundle.identifier = "com.example.copy";
    // A build not told so far, so a missing user notification can only be due to the identifier.
    // The in-app notices count 120, 121 and 122.
    script->answer(available(Release{122, "1.2.2", 1, {}}));
    auto copy = make();
    copy->start();
    settle(*copy);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(posted.size(), 3u);
}

TEST_F(Updater, survivesBeingDroppedMidStep) {
    script->setGate(false);
    auto updater = make();
    updater->start();
    ASSERT_TRUE(updater->busy());
    // The step is still held at the gate, so the destructor must not wait for it; if it did, this
    // line would never return.
    updater.reset();
    script->answer(available());
    script->setGate(true);
    EXPECT_TRUE(test::waitFor([&] { return script->answers.empty(); }));
    // Runs whatever the finished step sent back to this thread, now that the updater it was meant
    // for is gone.
    QCoreApplication::processEvents();
}

TEST(ValidPackageLocation, acceptsOnlyDocumentedNamesDirectlyInTheCache) {
    // The name is "update-", a decimal build, "-", lower-case hex digits, optionally a second
    // group of them, and ".pkg". Dots in the path are resolved before the folder is compared, so
    // "x/.." is accepted inside the cache, while "connector-updates-v1/.." leads out of it and is
    // refused. Relative and empty paths are refused too.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/s/connector-updates-v1/update-120-3f2a.pkg", true},
        {"/s/connector-updates-v1/update-1-0.pkg", true},
        {"/s/connector-updates-v1/update-120-3f2a-00ff.pkg", true},
        {"/s/./connector-updates-v1/x/../update-120-3f2a.pkg", true},
        {"/s/connector-updates-v1/Update-120-3f2a.pkg", false},
        {"/s/connector-updates-v1/update-120-3F2A.pkg", false},
        {"/s/connector-updates-v1/update--3f2a.pkg", false},
        {"/s/connector-updates-v1/update-12a-3f2a.pkg", false},
        {"/s/connector-updates-v1/update-120-.pkg", false},
        {"/s/connector-updates-v1/update-120-3f2a.pkg.part", false},
        {"/s/connector-updates-v1/sub/update-120-3f2a.pkg", false},
        {"/s/other/update-120-3f2a.pkg", false},
        {"/s/connector-updates-v1/../update-120-3f2a.pkg", false},
        {"connector-updates-v1/update-120-3f2a.pkg", false},
        {"", false},
    };
    for (const auto& [path, valid] : cases)
        EXPECT_EQ(ConnectorUpdater::validPackageLocation(path, "/s"), valid) << path;
    // The state folder is normalised like the path, so neither a closing slash nor "/t/../s" makes
    // a good package look misplaced.
    EXPECT_TRUE(ConnectorUpdater::validPackageLocation("/s/connector-updates-v1/update-1-a.pkg", "/s/"));
    EXPECT_TRUE(ConnectorUpdater::validPackageLocation("/s/connector-updates-v1/update-1-a.pkg", "/t/../s"));
}

}  // namespace
}  // namespace vessik
