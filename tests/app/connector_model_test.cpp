/*
 * Drives ConnectorModel through an injected environment, so that reads, clock, rendering,
 * installation and process control are answered by the fixture instead of the machine. makeModel
 * builds lambdas over the fixture's members, and a test steers the model by changing those members
 * and checks what the lambdas recorded. Reads run on the global thread pool while their results
 * are applied through the event loop. A test that expects nothing further therefore drains the
 * pool first and pumps events afterwards. Clipboard tests use the application's real clipboard,
 * and language tests set a key in the standard defaults and remove it again.
 */
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QThreadPool>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ConnectorModel.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "localization/UILanguageChoice.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/workspace/Workspace.h"
#include "supervision/StatusFixtures.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorInstallationSession.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// Stands in for the installation step and counts its calls. The answer decides how start-up goes
// on: no path lets this copy serve, a path names another copy to open, and an exception is a
// failed installation.
class FakeInstallation : public ConnectorInstallationSession {
public:
    std::function<std::optional<std::string>()> answer = [] { return std::nullopt; };
    // Runs inside prepare, before the answer is given, so a test can look at the model in the
    // middle of the installation.
    std::function<void()> during;
    int prepared = 0;
    int cleanups = 0;

    QCoro::Task<std::optional<std::string>> prepare() override {
        ++prepared;
        if (during) during();
        co_return answer();
    }
    QCoro::Task<> cleanPreviousApplications(SupervisedRuntime&) override {
        ++cleanups;
        co_return;
    }
};

// The JSON is dumped and decoded again instead of filling the struct by hand, so a test's status
// passes through the same decoder as a real one. Without JSON the observation has no status.
DesktopObservation observationWith(std::optional<test::Json> status) {
    DesktopObservation observation{{test::kPublicAddress}, std::nullopt, "无状态", test::kNow};
    if (status) observation.status = ConnectorDesktopStatus::decode(status->dump());
    return observation;
}

class ConnectorModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureWidgetApplication();
        // The clipboard belongs to the application object, so this has to follow
        // ensureWidgetApplication.
        m_pasteboard = std::make_unique<Pasteboard>(QGuiApplication::clipboard());
    }

    // A model whose every outside part is ours: no bundle, no runtime scripts, a fixed clock.
    std::unique_ptr<ConnectorModel> makeModel(QStringList arguments = {"app"}) {
        ConnectorModel::Environment env;
        env.arguments = std::move(arguments);
        env.homeDirectory = m_home.path();
        env.now = [this] { return m_now.load(); };
        // Called on a pool thread, which is why m_reads is atomic. m_read is a plain function
        // object, so a test may replace it only while no read is running.
        env.readObservation = [this](const std::string&, TimePoint) {
            ++m_reads;
            return m_read();
        };
        // The payload is recorded before m_renders is consulted, so m_rendered counts failed
        // attempts as well as successful ones.
        env.renderQRCode = [this](const std::string& payload, TimePoint) -> std::optional<QImage> {
            m_rendered.push_back(payload);
            if (!m_renders) return std::nullopt;
            QImage image(21, 21, QImage::Format_Grayscale8);
            image.fill(0);
            return image;
        };
        // Copied here, unlike the members the lambdas look up on each call: a test that wants
        // another interval must set m_pollInterval before makeModel.
        env.pollInterval = m_pollInterval;
        env.pairingClipboardLifetime = 150ms;
        env.pasteboard = m_pasteboard.get();
        env.defaults = &m_defaults;
        env.runtime = ConnectorRuntime::standardEnvironment();
        env.diagnostics = DiagnosticExport::standardEnvironment();
        env.codex = CodexReopening::standardEnvironment();
        env.runtime.resourceFolder = [] { return std::nullopt; };
        env.makeInstallation = [this] {
            // The model receives ownership of the session and m_installation only borrows it. The
            // pointer refers to the session made last and must not be used after its model is
            // gone.
            auto session = std::make_unique<FakeInstallation>();
            m_installation = session.get();
            return session;
        };
        env.resourceFolder = [this] { return m_resources; };
        env.openApplication = [this](const std::string& path) {
            m_opened.push_back(path);
            return m_openSucceeds;
        };
        env.runningCopies = [this] { return m_copies; };
        env.trustedRunningInterface = [this](pid_t pid) { return pid == m_trusted; };
        env.activateApplication = [this](pid_t pid) -> QCoro::Task<bool> {
            m_activated.push_back(pid);
            co_return pid != m_unreachable;
        };
        env.terminate = [this] { ++m_terminated; };
        env.showAlert = [this](const QString& message, const QString& informative) {
            m_alerts << message + "|" + informative;
        };
        if (m_workspace) env.workspace = m_workspace;
        return std::make_unique<ConnectorModel>(std::move(env));
    }

    test::TempDir m_home;
    // Declared after m_home because members are initialised in declaration order and this one asks
    // m_home for its path.
    UserDefaults m_defaults{m_home.file("defaults.json")};
    std::unique_ptr<Pasteboard> m_pasteboard;
    std::function<DesktopObservation()> m_read = [] { return observationWith(test::validStatus()); };
    std::atomic<int> m_reads{0};
    std::atomic<TimePoint> m_now{test::kNow};
    std::vector<std::string> m_rendered;
    bool m_renders = true;
    // Long enough that the poll makes no second read during a test, so read counts come from start
    // and from explicit refreshes.
    std::chrono::milliseconds m_pollInterval = 1h;
    FakeInstallation* m_installation = nullptr;
    std::optional<std::string> m_resources;
    std::vector<std::string> m_opened;
    bool m_openSucceeds = true;
    std::vector<pid_t> m_copies;
    // Matches no real pid, so no running copy is trusted unless a test names one.
    pid_t m_trusted = -1;
    std::vector<pid_t> m_activated;
    pid_t m_unreachable = -1;  // a trusted copy that does not own the bus name
    int m_terminated = 0;
    QStringList m_alerts;
    std::shared_ptr<const Workspace> m_workspace;  // the standard one when none
};

TEST(ConnectorModelSelection, inspectStateNeedsAnAbsolutePathAndTheFirstOptionCounts) {
    struct Case {
        QStringList arguments;
        std::string directory;
        bool inspection;
    };
    // The first option alone decides. With "x" followed by "/second", the relative "x" is rejected
    // and the later valid path is not tried, which leaves the default directory without
    // inspection. The form with an equals sign does not count as the option at all.
    for (const Case& c : std::vector<Case>{
             {{"app"}, "/home/u/.vessik", false},
             {{"app", "--inspect-state", "/srv/state"}, "/srv/state", true},
             {{"app", "--inspect-state", "relative/state"}, "/home/u/.vessik", false},
             {{"app", "--inspect-state"}, "/home/u/.vessik", false},
             {{"app", "--inspect-state", "/first", "--inspect-state", "/second"}, "/first", true},
             {{"app", "--inspect-state", "x", "--inspect-state", "/second"}, "/home/u/.vessik", false},
             {{"app", "--inspect-state=/srv"}, "/home/u/.vessik", false},
         }) {
        const auto selection = ConnectorModel::selectStateDirectory(c.arguments, "/home/u");
        EXPECT_EQ(selection.stateDirectory, c.directory) << c.arguments.join(' ').toStdString();
        EXPECT_EQ(selection.inspection, c.inspection) << c.arguments.join(' ').toStdString();
    }
}

// The session already exists after construction, so m_installation can be read here, but prepare
// runs only once start is called.
TEST_F(ConnectorModelTest, constructionStartsNothingAndSharesTheDirectory) {
    auto model = makeModel();
    EXPECT_EQ(model->stateDirectory(), m_home.path() + "/.vessik");
    EXPECT_EQ(model->observation().issue, ConnectorModel::kReadingIssue);
    EXPECT_FALSE(model->observation().status);
    EXPECT_EQ(model->updater().directory(), model->stateDirectory());
    EXPECT_FALSE(model->polling());
    EXPECT_EQ(m_installation->prepared, 0);
    EXPECT_EQ(m_reads.load(), 0);
    struct stat st{};
    EXPECT_NE(::stat(model->stateDirectory().c_str(), &st), 0);  // nothing touched on disk
}

TEST_F(ConnectorModelTest, inspectionStartsNoInstallationAndNoUpdaterButPolls) {
    test::TempDir inspected;
    auto model = makeModel({"app", "--inspect-state", QString::fromStdString(inspected.path())});
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return model->observation().status.has_value(); }));
    EXPECT_TRUE(model->inspection());
    // The status that has just arrived proves that start got as far as polling, so these zeros
    // mean the installation was left out and not merely that it is still to come.
    EXPECT_EQ(m_installation->prepared, 0);
    EXPECT_EQ(m_installation->cleanups, 0);  // no duplicate cleanup in inspection
    EXPECT_FALSE(model->updater().active());
    EXPECT_EQ(model->runtime().message(), "只读界面检查，不启动服务。");
    EXPECT_FALSE(model->runtime().childPid());
    EXPECT_EQ(model->runtime().installationDiagnostic().at("phase"), "not_observed");
    EXPECT_TRUE(model->polling());
}

TEST_F(ConnectorModelTest, installedCopyReportsPreparingThenInstalledBeforeStarting) {
    auto model = makeModel();
    std::string phaseDuringPrepare;
    // The session is made in the constructor; look at the phase while it prepares.
    m_installation->during = [&] { phaseDuringPrepare = model->runtime().installationDiagnostic().at("phase"); };
    int served = 0;
    QObject::connect(model.get(), &ConnectorModel::becameInterface, [&] { ++served; });
    model->start();
    // Polling begins only after the installation has been settled, so it marks the point from
    // which the phase and the updater can be checked.
    ASSERT_TRUE(test::waitFor([&] { return model->polling(); }));
    EXPECT_EQ(served, 1) << "the installed copy serves activation from now on";
    EXPECT_EQ(phaseDuringPrepare, "preparing");
    EXPECT_EQ(model->runtime().installationDiagnostic().at("phase"), "installed");
    EXPECT_TRUE(model->updater().active());
    EXPECT_TRUE(model->floatingQuib().started());
    // Polling does not tell whether the cleanup of previous copies has run, so that is waited for
    // on its own.
    ASSERT_TRUE(test::waitFor([&] { return m_installation->cleanups == 1; }));
    model->start();
    EXPECT_EQ(m_installation->prepared, 1);
}

TEST_F(ConnectorModelTest, startUpFailuresRecordTheirCodeAndNeverRetry) {
    using F = ConnectorInstallation::Failure;
    struct Case {
        std::function<std::optional<std::string>()> answer;
        bool openSucceeds;
        std::string reason;
    };
    // Each failure kind maps to its own reason code, while an unrelated exception falls back to
    // APP_REPLACEMENT_FAILED. The last case throws nothing: prepare names another copy, but
    // opening it fails, and that ends in the same fallback code.
    const std::vector<Case> cases{
        {[]() -> std::optional<std::string> { throw F(F::untrusted); }, true, "APP_SIGNATURE_UNVERIFIED"},
        {[]() -> std::optional<std::string> { throw F(F::unsafePath); }, true, "APP_INSTALL_PATH_UNSAFE"},
        {[]() -> std::optional<std::string> { throw F(F::busy); }, true, "APP_INSTALL_BUSY"},
        {[]() -> std::optional<std::string> { throw F(F::installFailed); }, true, "APP_REPLACEMENT_FAILED"},
        {[]() -> std::optional<std::string> { throw F(F::applicationStillRunning); }, true,
         "APP_FRONTEND_EXIT_PENDING"},
        {[]() -> std::optional<std::string> { throw std::runtime_error("other"); }, true, "APP_REPLACEMENT_FAILED"},
        {[] { return std::optional<std::string>("/Applications/Vessik Connector.app"); }, false,
         "APP_REPLACEMENT_FAILED"},
    };
    for (const auto& c : cases) {
        m_openSucceeds = c.openSucceeds;
        // The list holds only this process and an untrusted copy, so even the busy case finds
        // nobody to hand over to and must be recorded as a failure.
        m_copies = {::getpid(), 4242};  // 4242 is not trusted
        auto model = makeModel();
        m_installation->answer = c.answer;
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return model->runtime().installationDiagnostic().at("phase") == "failed"; }))
            << c.reason;
        EXPECT_EQ(model->runtime().installationDiagnostic().at("reasonCode"), c.reason);
        EXPECT_EQ(model->runtime().message(), "应用更新尚未完成，未启动另一套后台。");
        model->start();  // the window appears again
        // Gives work that the second start might have queued a chance to run before the counters
        // are checked.
        QCoreApplication::processEvents();
        EXPECT_EQ(m_installation->prepared, 1) << c.reason;
        EXPECT_FALSE(model->polling());
        EXPECT_EQ(m_reads.load(), 0);
        // m_terminated and m_activated are not reset between cases, so these checks cover the
        // earlier cases too.
        EXPECT_EQ(m_terminated, 0);
        EXPECT_TRUE(m_activated.empty());
    }
}

TEST_F(ConnectorModelTest, busyInstallationHandsOverToATrustedRunningCopy) {
    m_copies = {::getpid(), 4100, 4200};
    // Of the three copies, 4100 is running but not trusted and the first is this process itself,
    // so 4200 is the only one that may be activated.
    m_trusted = 4200;
    auto model = makeModel();
    m_installation->answer = []() -> std::optional<std::string> {
        throw ConnectorInstallation::Failure(ConnectorInstallation::Failure::busy);
    };
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return m_terminated == 1; }));
    EXPECT_EQ(m_activated, std::vector<pid_t>{4200});
    // A successful hand-over is not a failed installation, so the phase stays at preparing and no
    // reason code is recorded.
    EXPECT_EQ(model->runtime().installationDiagnostic().at("phase"), "preparing");
}

TEST_F(ConnectorModelTest, busyInstallationWithNoReachableCopyIsRecordedAndThisCopyStays) {
    m_copies = {::getpid(), 4200};
    m_trusted = 4200;
    // activateApplication still records this pid but answers false. m_activated therefore shows
    // that the hand-over was tried before the failure was recorded, and this copy must not quit
    // when nobody took over.
    m_unreachable = 4200;
    auto model = makeModel();
    m_installation->answer = []() -> std::optional<std::string> {
        throw ConnectorInstallation::Failure(ConnectorInstallation::Failure::busy);
    };
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return model->runtime().installationDiagnostic().at("phase") == "failed"; }));
    EXPECT_EQ(model->runtime().installationDiagnostic().at("reasonCode"), "APP_INSTALL_BUSY");
    EXPECT_EQ(m_activated, std::vector<pid_t>{4200});
    EXPECT_EQ(m_terminated, 0);
}

TEST_F(ConnectorModelTest, anotherInstalledCopyIsOpenedAndThisOneQuits) {
    auto model = makeModel();
    m_installation->answer = [] { return std::optional<std::string>("/home/u/Applications/Vessik Connector.app"); };
    int served = 0;
    QObject::connect(model.get(), &ConnectorModel::becameInterface, [&] { ++served; });
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return m_terminated == 1; }));
    EXPECT_EQ(m_opened, std::vector<std::string>{"/home/u/Applications/Vessik Connector.app"});
    EXPECT_FALSE(model->polling());
    // The copy that stays emits becameInterface once. One that opens another copy and quits must
    // not announce that it serves.
    EXPECT_EQ(served, 0);
}

// Two reads overlap: the first is held inside m_read while the second finishes and publishes a
// status. The first is then released with an answer that has no status, and applying it would wipe
// the newer one.
TEST_F(ConnectorModelTest, anOvertakenReadPublishesNothing) {
    std::mutex mutex;
    std::condition_variable release;
    bool firstMayFinish = false;
    std::atomic<int> calls{0};
    m_read = [&] {
        // The counter is atomic because both reads may be in here at once on different pool
        // threads. Only the call that raises it to 1 waits.
        if (++calls == 1) {
            std::unique_lock lock(mutex);
            release.wait(lock, [&] { return firstMayFinish; });
            return observationWith(std::nullopt);  // the stale answer
        }
        return observationWith(test::validStatus());
    };
    // Runs once in the test's normal course and again from the guard at scope exit; the second
    // call changes nothing.
    const auto letFirstFinish = [&] {
        {
            // The flag is set under the lock the waiting read uses, so the change cannot slip in
            // between that read's check and its sleep, where the notification would be lost.
            const std::lock_guard lock(mutex);
            firstMayFinish = true;
        }
        release.notify_all();
    };
    // Whatever fails below, the held read must end, or the pool never drains.
    const std::unique_ptr<void, std::function<void(void*)>> releaseOnExit(&calls, [&](void*) { letFirstFinish(); });
    auto model = makeModel();
    (void)model->refresh();
    // The second read may only start once the first is held, so that the first is the stale one.
    ASSERT_TRUE(test::waitFor([&] { return calls.load() == 1; }));
    (void)model->refresh();
    ASSERT_TRUE(test::waitFor([&] { return model->observation().status.has_value(); }));
    letFirstFinish();
    // Order matters: the stale read must first return from the pool, and only the events pumped
    // after that could deliver its answer. Without both steps the check below would pass before
    // the stale answer had its chance.
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(model->observation().status.has_value());
    // Both refreshes count towards the generation, yet only the second had its payload rendered.
    EXPECT_EQ(model->readGeneration(), 2);
    EXPECT_EQ(m_rendered.size(), 1u);
}

TEST_F(ConnectorModelTest, theQRCodeIsRenderedOnlyWhenThePayloadChanges) {
    auto model = makeModel();
    const auto refreshOnce = [&] {
        const auto before = m_reads.load();
        (void)model->refresh();
        // m_reads rises when a read begins, not when it ends, so this wait alone is not enough.
        // Draining the pool lets the read return, and the events after it apply the result.
        ASSERT_TRUE(test::waitFor([&] { return m_reads.load() > before && model->observation().issue != "pending"; }));
        QThreadPool::globalInstance()->waitForDone();
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    };
    const std::string payload = test::validStatus()["pairing"]["payload"];

    refreshOnce();
    refreshOnce();
    EXPECT_EQ(m_rendered, std::vector<std::string>{payload});
    EXPECT_EQ(model->qrPayload(), payload);
    ASSERT_TRUE(model->qrImage());

    // No valid invitation (expired pairing): both go, without rendering.
    m_read = [] {
        auto status = test::validStatus();
        // The rest of the status stays valid, so only the missing invitation can make the payload
        // and the image disappear.
        status.erase("pairing");
        return observationWith(status);
    };
    refreshOnce();
    EXPECT_FALSE(model->qrPayload());
    EXPECT_FALSE(model->qrImage());
    EXPECT_EQ(m_rendered.size(), 1u);

    // A new payload that fails to render keeps the payload and no image, until it changes again.
    m_renders = false;
    m_read = [] { return observationWith(test::validStatus()); };
    refreshOnce();
    refreshOnce();
    EXPECT_EQ(model->qrPayload(), payload);
    EXPECT_FALSE(model->qrImage());
    // One rendering came from the first pair of refreshes. Clearing the payload made the same text
    // count as new, which adds the failed attempt, and the refresh after that does not retry: 1 +
    // 1 + 0 = 2.
    EXPECT_EQ(m_rendered.size(), 2u);
}

TEST_F(ConnectorModelTest, theFirstReadIsImmediateAndTheNextWaitsTheIntervalAfterTheRefresh) {
    using Clock = std::chrono::steady_clock;
    std::mutex mutex;
    std::vector<Clock::time_point> started;
    std::vector<Clock::time_point> ended;
    const auto readTakes = 40ms;
    m_read = [&] {
        // Taken before the sleep, while the end is taken after it, so each pair of entries
        // brackets a whole read. Both are stored under one lock to keep the two vectors at equal
        // length.
        const auto begin = Clock::now();
        std::this_thread::sleep_for(readTakes);
        const std::lock_guard lock(mutex);
        started.push_back(begin);
        ended.push_back(Clock::now());
        return observationWith(test::validStatus());
    };
    const auto reads = [&] {
        const std::lock_guard lock(mutex);
        return started.size();
    };

    // With an hour's interval, the only read there is comes at start.
    {
        test::TempDir inspected;
        auto model = makeModel({"app", "--inspect-state", QString::fromStdString(inspected.path())});
        const auto before = Clock::now();
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return reads() == 1; }));
        {
            const std::lock_guard lock(mutex);
            EXPECT_LT(started[0] - before, 5s);  // long before the hour is up
        }
        // A condition that never holds turns waitFor into a fixed pause, during which a second
        // read would have time to show up.
        test::waitFor([] { return false; }, 200ms);
        EXPECT_EQ(reads(), 1u);
        QThreadPool::globalInstance()->waitForDone();
    }

    // Each later read starts no earlier than the interval after the previous refresh ended.
    {
        const std::lock_guard lock(mutex);
        started.clear();
        ended.clear();
    }
    m_pollInterval = 150ms;
    test::TempDir inspected;
    auto model = makeModel({"app", "--inspect-state", QString::fromStdString(inspected.path())});
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return reads() >= 4; }));
    // The model goes first so that no new read is scheduled, then the pool is drained so that the
    // vectors are final. Taking the mutex before the drain would deadlock with a read that still
    // has to store its times.
    model.reset();
    QThreadPool::globalInstance()->waitForDone();
    const std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < started.size(); ++i) {
        EXPECT_GE(started[i] - ended[i - 1], m_pollInterval) << "read " << i;
        // With a 40 ms read and a 150 ms interval, starts lie at least 190 ms apart. A timer that
        // ticked every 150 ms regardless of the read would fail here.
        EXPECT_GE(started[i] - started[i - 1], m_pollInterval + readTakes) << "read " << i;
    }
}

TEST_F(ConnectorModelTest, willChangeArrivesWhileTheOldValueIsStillInPlace) {
    auto model = makeModel();
    struct Seen {
        bool hadStatus;
        std::string message;
        bool updaterActive;
    };
    std::vector<Seen> willChange;
    std::vector<Seen> changed;
    // Both signals call this directly as they are emitted, so a snapshot shows the model at that
    // very moment. A queued look would see the new value in both and could not tell the signals
    // apart.
    const auto look = [&] {
        return Seen{model->observation().status.has_value(), model->runtime().message(), model->updater().active()};
    };
    QObject::connect(model.get(), &ConnectorModel::willChange, [&] { willChange.push_back(look()); });
    QObject::connect(model.get(), &ConnectorModel::changed, [&] { changed.push_back(look()); });

    // The model's own read.
    (void)model->refresh();
    ASSERT_TRUE(test::waitFor([&] { return model->observation().status.has_value(); }));
    ASSERT_FALSE(willChange.empty());
    for (const Seen& seen : willChange) EXPECT_FALSE(seen.hadStatus);
    EXPECT_TRUE(changed.back().hadStatus);

    // The supervisor's and the updater's publishes reach the model's watchers in the same call.
    const std::string before = model->runtime().message();
    willChange.clear();
    changed.clear();
    model->runtime().installationFailed(model->stateDirectory(), "APP_REPLACEMENT_FAILED");
    ASSERT_FALSE(willChange.empty());
    // Only the first snapshot is compared with the old message, because one call may publish more
    // than once and a later willChange would already see a new value.
    EXPECT_EQ(willChange.front().message, before);
    EXPECT_NE(changed.back().message, before);

    willChange.clear();
    changed.clear();
    model->updater().start();
    ASSERT_FALSE(willChange.empty());
    EXPECT_FALSE(willChange.front().updaterActive);
    EXPECT_TRUE(changed.back().updaterActive);
}

// Removes the model while a pool thread is still inside m_read, then lets the read finish, so that
// its answer comes back with nothing left to receive it.
TEST_F(ConnectorModelTest, destroyingTheModelWhileItsReadRunsAppliesNothingAndCrashesNothing) {
    std::mutex mutex;
    std::condition_variable release;
    bool mayFinish = false;
    std::atomic<bool> reading{false};
    m_read = [&] {
        reading = true;
        std::unique_lock lock(mutex);
        release.wait(lock, [&] { return mayFinish; });
        return observationWith(test::validStatus());
    };
    const auto letFinish = [&] {
        {
            const std::lock_guard lock(mutex);
            mayFinish = true;
        }
        release.notify_all();
    };
    // Used only for its deleter, which releases the held reads however the test ends. The address
    // of reading serves as a non-null pointer, since unique_ptr skips the deleter for null;
    // nothing is freed through it.
    const std::unique_ptr<void, std::function<void(void*)>> releaseOnExit(&reading, [&](void*) { letFinish(); });

    test::TempDir inspected;
    auto model = makeModel({"app", "--inspect-state", QString::fromStdString(inspected.path())});
    model->start();  // the poll's first read
    (void)model->refresh();
    ASSERT_TRUE(test::waitFor([&] { return reading.load(); }));
    // At least one read is known to have entered m_read by now, so an answer is certainly still
    // owed when the model disappears.
    model.reset();

    letFinish();
    QThreadPool::globalInstance()->waitForDone();
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    // The model can no longer be asked, so the fixture's own record of renderings is what would
    // betray an answer being applied.
    EXPECT_TRUE(m_rendered.empty());  // the answers found no model to apply them to
}

TEST_F(ConnectorModelTest, builtFeaturesAreOffered) {
    auto model = makeModel();
    for (const ConnectorFeature feature : {ConnectorFeature::updates, ConnectorFeature::archiveRecovery,
                                           ConnectorFeature::marketplace, ConnectorFeature::desktopCompanion})
        EXPECT_TRUE(model->offers(feature)) << static_cast<int>(feature);
}

class PairingCopy : public ConnectorModelTest {
protected:
    std::unique_ptr<ConnectorModel> modelShowingQR() {
        auto model = makeModel();
        (void)model->refresh();
        // EXPECT is used because ASSERT returns without a value and so does not compile in a
        // function that returns one. The model is refreshed but not started, so no installation or
        // poll interferes.
        EXPECT_TRUE(test::waitFor([&] { return model->qrPayload().has_value(); }));
        return model;
    }
    const std::string m_payload = test::validStatus()["pairing"]["payload"];
};

TEST_F(PairingCopy, copiesAsASecretAndClearsWhenTheClipboardIsUnchanged) {
    auto model = modelShowingQR();
    model->copyPairingInformation();
    EXPECT_EQ(model->pairingCopyNotice(), ConnectorModel::kPairingCopiedNotice);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(), m_payload);
    EXPECT_EQ(data->data(Pasteboard::kSecretHintType), QByteArray("secret"));
    // The notice ends together with the clipboard's 150 ms lifetime, so its disappearance tells
    // that the expiry has been handled.
    ASSERT_TRUE(test::waitFor([&] { return !model->pairingCopyNotice(); }));
    EXPECT_TRUE(QGuiApplication::clipboard()->text().isEmpty());
}

TEST_F(PairingCopy, leavesALaterCopyAlone) {
    auto model = modelShowingQR();
    model->copyPairingInformation();
    QGuiApplication::clipboard()->setText("something the user copied");
    // The notice still expires on time, although the clipboard now holds other text that must not
    // be cleared.
    ASSERT_TRUE(test::waitFor([&] { return !model->pairingCopyNotice(); }));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("something the user copied"));
}

TEST_F(PairingCopy, aSecondCopyRestartsTheTimer) {
    auto model = modelShowingQR();
    model->copyPairingInformation();
    // The copies happen at about 0 and 100 ms. At about 200 ms the first one's expiry at 150 ms
    // has passed, but the restarted timer runs until about 250 ms, so the text must still be
    // there.
    test::waitFor([] { return false; }, 100ms);
    model->copyPairingInformation();
    test::waitFor([] { return false; }, 100ms);  // past the first copy's expiry
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), m_payload);
    ASSERT_TRUE(test::waitFor([&] { return QGuiApplication::clipboard()->text().isEmpty(); }));
}

TEST_F(PairingCopy, anInvitationNoLongerValidAsksForARefreshAndCopiesNothing) {
    auto model = modelShowingQR();
    QGuiApplication::clipboard()->setText("before");
    const int readsBefore = m_reads.load();
    // m_read keeps returning the same status, so the moved clock alone makes the invitation
    // invalid. The model must notice this when copying, although the payload is still on screen.
    m_now = test::kNow + 601s;  // the invitation on screen has expired
    model->copyPairingInformation();
    EXPECT_EQ(model->pairingCopyNotice(), ConnectorModel::kPairingChangedNotice);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    ASSERT_TRUE(test::waitFor([&] { return m_reads.load() > readsBefore && !model->qrPayload(); }));
}

TEST_F(PairingCopy, fingerprintNeedsAValidInvitation) {
    auto model = modelShowingQR();
    model->copyHostFingerprint();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), test::kHostKey);
    // The fingerprint is copied as ordinary text, without the secret hint that the pairing payload
    // carries.
    EXPECT_TRUE(QGuiApplication::clipboard()->mimeData()->data(Pasteboard::kSecretHintType).isEmpty());
    EXPECT_EQ(model->pairingCopyNotice(), ConnectorModel::kFingerprintCopiedNotice);

    // This model has never been refreshed and so holds no invitation: the clipboard stays as it
    // was and no notice appears.
    auto empty = makeModel();
    QGuiApplication::clipboard()->setText("kept");
    empty->copyHostFingerprint();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
    EXPECT_FALSE(empty->pairingCopyNotice());
}

TEST_F(ConnectorModelTest, permissionsWalkthroughRunsOnceAtATimeAndReportsALaunchFailure) {
    test::TempDir resources;
    std::filesystem::create_directories(resources.file("runtime/connector/native"));
    // The folder exists but holds no viewcaster yet, which makes the first two launches fail.
    m_resources = resources.path();
    auto model = makeModel();
    // The alert is in the chosen language, like every other.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    model->setupDesktopPermissions();  // no viewcaster there
    EXPECT_EQ(m_alerts, QStringList{"Cannot open the remote desktop permission settings|Check the Vessik Connector "
                                    "installation and try again."});
    m_alerts.clear();
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    model->setupDesktopPermissions();
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
    EXPECT_EQ(m_alerts, QStringList{"无法打开远程桌面权限设置|请检查 Vessik Connector 安装后重试。"});
    EXPECT_FALSE(model->desktopPermissionsRunning());

    const std::string marker = resources.file("launches");
    // The script appends its pid only when it is given --system-permissions. exec then keeps that
    // pid for the sleep, so the number in the marker is the process to end later.
    resources.write("runtime/connector/native/viewcaster",
                    "#!/bin/sh\n[ \"$1\" = --system-permissions ] && echo $$ >> '" + marker + "'\nexec sleep 30\n",
                    0755);
    model->setupDesktopPermissions();
    EXPECT_TRUE(model->desktopPermissionsRunning());
    model->setupDesktopPermissions();
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(marker); }));
    // The marker shows that one launch happened; the extra pause leaves time for a second one to
    // add its line.
    test::waitFor([] { return false; }, 100ms);
    const std::string launched = test::readFile(marker);
    EXPECT_EQ(std::count(launched.begin(), launched.end(), '\n'), 1);
    ::kill(std::stoi(launched), SIGTERM);  // the walkthrough we started
    ASSERT_TRUE(test::waitFor([&] { return !model->desktopPermissionsRunning(); }));
    // This is still the alert from the Chinese attempt. Neither the running walkthrough nor its
    // end by SIGTERM added another.
    EXPECT_EQ(m_alerts.size(), 1);
}

// "Open System Settings" starts the desktop's settings program; where there is none, or it does
// not start, the click says so in the chosen language instead of doing nothing.
TEST_F(ConnectorModelTest, openSystemSettingsSaysSoWhenNoSettingsProgramStarts) {
    test::TempDir programs;
    programs.write("settings-manager", "#!/bin/sh\n", 0755);
    const QString english =
        "No system settings program is available to open.|Open your desktop's settings from its "
        "menu and allow network connections and file access as needed.";
    const QString chinese = "没有可以打开的系统设置程序。|请从桌面的菜单打开系统设置，按需允许网络连接与文件访问。";
    struct Case {
        const char* name;
        std::vector<std::string> programs;
        bool starts;
        const char* language;
        QStringList alerts;
        std::size_t tried;  // programs asked to start
    };
    // Candidates that cannot be used never reach startProgram, hence 0 tried in the first two
    // cases. In the last one the absent program is passed over and the second is started, so 1 is
    // tried and no alert appears.
    const std::vector<Case> cases{
        {"none installed", {programs.file("absent"), "relative/settings-manager"}, true, "en", {english}, 0},
        {"none installed", {}, true, "zh-Hans", {chinese}, 0},
        {"installed but not started", {programs.file("settings-manager")}, false, "en", {english}, 1},
        {"installed and started", {programs.file("absent"), programs.file("settings-manager")}, true, "en", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.language);
        std::vector<std::string> started;
        Workspace::Environment environment;
        environment.settingsPrograms = c.programs;
        environment.startProgram = [&](const std::string& program) {
            started.push_back(program);
            return c.starts;
        };
        // Set before makeModel, which hands the workspace to the environment only while building
        // it.
        m_workspace = std::make_shared<Workspace>(environment);
        m_alerts.clear();
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, c.language);
        auto model = makeModel();
        model->openSystemSettings();
        EXPECT_EQ(m_alerts, c.alerts);
        EXPECT_EQ(started.size(), c.tried);
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

TEST_F(ConnectorModelTest, inspectionNeverOpensThePermissionsWalkthrough) {
    // Outside inspection a folder without the program would raise the launch failure alert, so an
    // empty alert list shows that no launch was even attempted.
    m_resources = "/nonexistent";
    test::TempDir inspected;
    auto model = makeModel({"app", "--inspect-state", QString::fromStdString(inspected.path())});
    model->setupDesktopPermissions();
    EXPECT_TRUE(m_alerts.isEmpty());
}

}  // namespace
}  // namespace vessik
