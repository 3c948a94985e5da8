// The supervisor dropped while its background work still runs: the work ends on its own, its
// answer finds no supervisor and changes nothing, and no memory of the supervisor is touched
// (run under the asan preset for the last part). The legacy-service flow outlives it here, so a
// migration or restore comes back to a flow whose supervisor is gone.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <QThreadPool>
#include <gtest/gtest.h>

#include "supervision/ConnectorRuntime.h"
#include "supervision/FakeRuntime.h"
#include "supervision/LegacyServiceFlow.h"
#include "supervision/SupervisorFixture.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeDelays;
using test::FakeRuntime;
using test::waitUntil;
using Phase = ConnectorRuntime::Phase;

constexpr const char* kUpgrade = "mac-runtime-upgrade-v1.mjs";
constexpr const char* kPort = "port-recovery.mjs";
constexpr const char* kInstall = "upgrade-diagnostics.mjs";
constexpr const char* kMigrate = "peer-migrate-legacy.mjs";
constexpr const char* kLegacyRunning = R"(printf 'LoadState=loaded\nActiveState=active\nSubState=running\n')";
// Holds the job until the test lets it go, so the supervisor is surely gone first.
constexpr const char* kHeld = R"(while [ ! -e "$R/release" ]; do sleep 0.05; done; touch "$R/released"; )";

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class SupervisorLifetimeTest : public ::testing::Test {
public:
    SupervisorLifetimeTest() {
        test::ensureApplication();
        fake.behave(kUpgrade, R"(printf '{"action":"start"}')");
        fake.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
        fake.behave("systemctl", "exit 3");
        fake.behave("solotoken", "exit 0");
    }

    std::unique_ptr<ConnectorRuntime> makeRuntime() {
        ConnectorRuntime::Environment env;
        env.resourceFolder = [this] { return std::optional<std::string>(fake.resources()); };
        env.scripts.grace = 200ms;
        env.scripts.listenPort = "10444";
        env.scripts.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
        env.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); };
        env.monotonicNow = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
        env.delays = delays;
        env.systemctl = fake.systemctl();
        return std::make_unique<ConnectorRuntime>(env);
    }

    // Lets the held job answer, waits until every background job has ended and lets the event
    // loop deliver what they left behind.
    void releaseAndDrain() {
        fake.writeData("release", "");
        ASSERT_TRUE(waitUntil([&] { return exists(fake.runtime() + "/released"); }));
        ASSERT_TRUE(QThreadPool::globalInstance()->waitForDone(20'000));
        waitUntil([] { return false; }, 300ms);
    }

    FakeRuntime fake;
    std::shared_ptr<FakeDelays> delays = std::make_shared<FakeDelays>();
    QFuture<void> pending;  // a migration's or restore's, for whoever awaits it
};

ConnectorDesktopStatus statusOf(int32_t pid) {
    ConnectorDesktopStatus status;
    status.pid = pid;
    status.generation = "g1";
    return status;
}

TEST_F(SupervisorLifetimeTest, droppedWhileItsBackgroundWorkRunsNothingComesBack) {
    struct Case {
        const char* name;
        // Brings the supervisor to the point where the held job runs.
        std::function<void(SupervisorLifetimeTest&, ConnectorRuntime&, LegacyServiceFlow&)> begin;
    };
    const Case cases[] = {
        {"upgrade check",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow&) {
             t.fake.behave(kUpgrade, std::string(kHeld) + R"(printf '{"action":"start"}')");
             runtime.start(t.fake.stateDirectory(), false);
             EXPECT_EQ(runtime.phase(), Phase::checking);
         }},
        {"port script answer",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow&) {
             t.fake.behave(kPort, std::string(kHeld) + R"(printf '{"state":"clear","owners":[]}')");
             runtime.start(t.fake.stateDirectory(), false);
             ASSERT_TRUE(waitUntil([&] { return t.fake.called(kPort); }));
         }},
        {"legacy probe",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow&) {
             t.fake.behave("systemctl", std::string(kHeld) + "exit 3");
             runtime.start(t.fake.stateDirectory(), false);
             ASSERT_TRUE(waitUntil([&] { return runtime.phase() == Phase::probingLegacy; }));
         }},
        {"installation risk diagnostic",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow&) {
             t.fake.behave(kInstall,
                           std::string(kHeld) + R"(printf '{"summaryCode":"INSTALLER_RUNTIME_DIRECTORY_REPLACED"}')");
             runtime.start(t.fake.stateDirectory(), true);
             runtime.observe(statusOf(::getpid()));
         }},
        {"migration",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow& legacy) {
             t.fake.behave("systemctl", kLegacyRunning);
             runtime.start(t.fake.stateDirectory(), false);
             ASSERT_TRUE(waitUntil([&] { return legacy.needsMigration(); }));
             t.fake.behave(kMigrate, std::string(kHeld) + "exit 0");
             t.pending = legacy.migrate(t.fake.stateDirectory());
         }},
        {"restore",
         [](SupervisorLifetimeTest& t, ConnectorRuntime& runtime, LegacyServiceFlow& legacy) {
             t.fake.behave("systemctl", kLegacyRunning);
             runtime.start(t.fake.stateDirectory(), false);
             ASSERT_TRUE(waitUntil([&] { return legacy.needsMigration(); }));
             t.fake.behave(kUpgrade, R"(printf '{"action":"reuse"}')");
             t.fake.behave(kMigrate, "exit 0");
             auto migrated = legacy.migrate(t.fake.stateDirectory());
             ASSERT_TRUE(waitUntil([&] { return migrated.isFinished() && runtime.phase() == Phase::following; }));
             ASSERT_TRUE(legacy.canRestoreLegacy());
             t.fake.behave(kMigrate, std::string(kHeld) + "exit 0");
             t.pending = legacy.restoreLegacy();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(fake.runtime() + "/release");
        std::filesystem::remove(fake.runtime() + "/released");
        pending = QtFuture::makeReadyFuture();
        auto runtime = makeRuntime();
        LegacyServiceFlow legacy(*runtime);
        c.begin(*this, *runtime, legacy);
        if (HasFatalFailure()) return;
        runtime.reset();
        releaseAndDrain();
        // Whoever awaits the migration or the restore is never left waiting.
        EXPECT_TRUE(pending.isFinished());
        EXPECT_FALSE(fake.called("solotoken"));
        fake.behave(kUpgrade, R"(printf '{"action":"start"}')");
        fake.behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
        fake.behave("systemctl", "exit 3");
        fake.behave(kInstall, "exit 0");
    }
}

TEST_F(SupervisorLifetimeTest, aRuntimeLeftRunningIsReapedWhenItEnds) {
    fake.behave("solotoken", R"(while [ ! -e "$R/release" ]; do sleep 0.05; done)");
    auto runtime = makeRuntime();
    runtime->start(fake.stateDirectory(), false);
    ASSERT_TRUE(waitUntil([&] { return runtime->childPid().has_value(); }));
    const pid_t pid = *runtime->childPid();
    runtime.reset();
    ASSERT_TRUE(exists("/proc/" + std::to_string(pid)));  // dropping the supervisor never ends it
    fake.writeData("release", "");
    // Reaped, not left as a zombie of this process.
    EXPECT_TRUE(waitUntil([&] { return !exists("/proc/" + std::to_string(pid)); }));
}

}  // namespace
}  // namespace vessik
