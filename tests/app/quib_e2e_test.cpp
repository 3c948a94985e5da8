#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "IsolatedDesktop.h"
#include "companion/model/QuibModelFixture.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibFloatingView.h"
#include "app/VessikConnectorApp.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPet.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibTransparentWebView.h"
#include "companion/QuibCompositor.h"
#include "platform/proc/ProcFs.h"
#include "platform/workspace/WindowClose.h"
#include "support/LoopbackPort.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

#include <regex>
#include <sstream>

#include <QMenu>

// The application from the assembled bundle with the stand-in runtime it starts itself: the
// companion model reads the runtime's access file, registers this desktop's endpoint, takes and
// renews the display lease and shows the companion whose ledger it verified. A second model in
// this process asks the runtime, with the same access file, what it holds.
namespace vessik {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kResources = kBundle + "/Contents/Resources";
const std::string kExecutable = "/Contents/MacOS/Vessik Connector";

std::optional<int32_t> runtimePid(const std::string& stateDirectory) {
    try {
        const auto status = json::parseObject(test::readFile(stateDirectory + "/peer-direct-v1/desktop/status.json"));
        const auto pid = json::requireInteger<int32_t>(status, "pid");
        if (pid > 1 && ::kill(pid, 0) == 0) return pid;
    } catch (const std::exception&) {}
    return std::nullopt;
}

std::optional<std::string> bootIdOf(const std::string& stateDirectory) {
    try {
        const auto access = json::parseObject(test::readFile(stateDirectory + "/quib-v1/desktop-access.json"));
        return access.at("bootId").get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The runtime's presence for an endpoint, asked from outside the application; none while the
// runtime does not answer.
std::optional<Json> presenceAtRuntime(ConnectorQuibModel& observer, const std::string& endpoint) {
    try {
        observer.configure();
        const auto reply = test::await(observer.request("state?endpointId=" + endpoint, std::nullopt));
        if (const Json* presence = reply["presence"]; presence && presence->is_object()) return *presence;
    } catch (const std::exception&) {}
    return std::nullopt;
}

std::optional<std::string> leaseIdHeldBy(ConnectorQuibModel& observer, const std::string& endpoint) {
    const auto presence = presenceAtRuntime(observer, endpoint);
    if (!presence || (*presence)["holderEndpointId"] != endpoint) return std::nullopt;
    const Json& lease = (*presence)["lease"];
    if (!lease.is_object() || lease["endpointId"] != endpoint || !lease["leaseId"].is_string()) return std::nullopt;
    return lease["leaseId"].get<std::string>();
}

// An X server of the process's own with a compositing manager, up before the application: the
// floating companion shows only where windows can be translucent, and the session's shared server
// gets compositors from other tests at random.
void composedDesktop() {
    static std::unique_ptr<test::SpawnedProcess> server;
    static std::unique_ptr<test::SpawnedProcess> compositor;
    if (server) return;
    server = std::make_unique<test::SpawnedProcess>(test::ProcessLaunch{
        .argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        .input = test::Stream::null,
        .output = test::Stream::null,
        .error = test::Stream::null,
        .ackPipe = true,
        .killedWithTest = true});
    if (!server->runUntil([] { return server->ack().find('\n') != std::string::npos; }, 20s))
        throw std::runtime_error("private Xvfb did not start");
    ::setenv("DISPLAY", (":" + server->ack().substr(0, server->ack().find('\n'))).c_str(), 1);
    ::unsetenv("QT_QPA_PLATFORM");
    test::ensureWidgetApplication();
    compositor = std::make_unique<test::SpawnedProcess>(test::ProcessLaunch{.argv = {"/usr/bin/xcompmgr"},
                                                                            .input = test::Stream::null,
                                                                            .output = test::Stream::null,
                                                                            .error = test::Stream::null,
                                                                            .killedWithTest = true});
    if (!test::waitFor([] { return QuibCompositor::running(); }, 10s))
        throw std::runtime_error("xcompmgr did not start");
}

class ApplicationCompanion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBundle + "/Contents/MacOS/Vessik Connector"))
            GTEST_SKIP() << "the assembled bundle is missing";
        composedDesktop();
        ::setenv("VESSIK_PEER_LISTEN_PORT", std::to_string(test::freeTcpPort()).c_str(), 1);
        m_application = std::make_unique<VessikConnectorApp>([this] {
            auto env = ConnectorModel::standardEnvironment({"Vessik Connector"});
            env.homeDirectory = m_home.path();
            env.makeInstallation = &test::installedCopySession;
            env.runtime.resourceFolder = [] { return std::optional<std::string>(kResources); };
            env.resourceFolder = [] { return std::optional<std::string>(kResources); };
            return env;
        });
        m_application->showMainWindow();
    }

    void TearDown() override {
        // The application leaves its runtime running, as it should; the test ends it.
        if (!m_application) return;
        const std::string state = m_application->model().stateDirectory();
        m_application.reset();
        if (const auto pid = runtimePid(state)) ::kill(*pid, SIGTERM);
    }

    ConnectorQuibModel& quib() { return m_application->model().quib(); }
    std::string stateDirectory() { return m_application->model().stateDirectory(); }

    // Waits until the application shows the companion held here, with its verified ledger.
    ::testing::AssertionResult showsTheCompanionHere(std::chrono::milliseconds limit) {
        if (test::waitFor(
                [&] {
                    return quib().status() == ConnectorQuibModel::kHereStatus && quib().quibID() &&
                           quib().residenceValue() && quib().deadline();
                },
                limit))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "status: " << quib().status() << "; registered " << quib().registered() << ", window "
               << bool(quib().activeWindow()) << ", foreground " << quib().foreground() << ", floating started "
               << m_application->model().floatingQuib().started() << " enabled "
               << m_application->model().floatingQuib().enabled() << ", held here "
               << (quib().residenceValue() && quib().residenceValue()->holder.id == quib().localResidenceEndpoint())
               << "; runtime: " << m_application->model().runtime().message();
    }

    test::TempDir m_home;
    std::unique_ptr<VessikConnectorApp> m_application;
};

TEST_F(ApplicationCompanion, registersTakesAndRenewsTheLeaseAndShowsTheVerifiedCompanion) {
    ASSERT_TRUE(showsTheCompanionHere(60s));
    EXPECT_EQ(stateDirectory(), m_home.path() + "/.vessik");
    EXPECT_TRUE(quib().registered());
    EXPECT_TRUE(quib().activeWindow());
    EXPECT_EQ(quib().residenceValue()->holder.id, quib().localResidenceEndpoint());
    EXPECT_EQ(quib().state()["stage"], "quib");

    // The floating panel shows it with the companion page, which answers.
    const auto& floating = m_application->model().floatingQuib();
    ASSERT_TRUE(test::waitFor([&] { return floating.panel() && floating.panel()->isVisible(); }, 20s));
    const auto* pet = floating.panel()->findChild<ConnectorQuibPet*>();
    ASSERT_TRUE(pet && pet->webView());
    EXPECT_TRUE(test::waitFor([&] { return pet->coordinator()->ready(); }, 30s));
    EXPECT_FALSE(pet->webView()->isHidden());

    // The runtime's life state keeps the scale the menu shows: satiety out of 5.
    EXPECT_GE(quib().satiety(), 0);
    EXPECT_LE(quib().satiety(), 5);
    auto* view = floating.panel()->findChild<ConnectorQuibFloatingView*>();
    ASSERT_TRUE(view);
    emit view->menu()->aboutToShow();
    ASSERT_GE(view->menu()->actions().size(), 2);
    EXPECT_TRUE(view->menu()->actions()[1]->text().endsWith(QStringLiteral(" %1/5").arg(quib().satiety())))
        << view->menu()->actions()[1]->text().toStdString();

    // The runtime names this application's endpoint as the holder of its lease (an unregistered
    // endpoint is refused the lease there).
    ConnectorQuibModel observer(stateDirectory());
    const std::string endpoint = quib().endpoint();
    std::optional<std::string> leaseId;
    ASSERT_TRUE(test::waitFor([&] { return (leaseId = leaseIdHeldBy(observer, endpoint)).has_value(); }, 20s));

    // Renewed on every poll: the deadline moves on twice, and the same lease outlives its
    // 6-second validity at the runtime.
    for (int renewal = 0; renewal < 2; ++renewal) {
        const auto before = *quib().deadline();
        ASSERT_TRUE(test::waitFor([&] { return quib().deadline() && *quib().deadline() > before; }, 20s))
            << "renewal " << renewal;
    }
    const auto firstSeen = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::waitFor([&] { return std::chrono::steady_clock::now() - firstSeen > 7s; }, 20s));
    EXPECT_EQ(leaseIdHeldBy(observer, endpoint), leaseId);
    EXPECT_EQ(quib().status(), ConnectorQuibModel::kHereStatus);
}

TEST_F(ApplicationCompanion, showsTheSameCompanionAgainAfterTheRuntimeIsKilledAndRestarted) {
    ASSERT_TRUE(showsTheCompanionHere(60s));
    const auto quibID = *quib().quibID();
    const auto height = quib().residenceValue()->height;
    const auto firstBoot = bootIdOf(stateDirectory());
    ASSERT_TRUE(firstBoot);
    const auto pid = runtimePid(stateDirectory());
    ASSERT_TRUE(pid);

    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The application's supervision starts the runtime again: a new run, a new boot id.
    ASSERT_TRUE(test::waitFor(
        [&] {
            const auto boot = bootIdOf(stateDirectory());
            return boot && boot != firstBoot;
        },
        90s))
        << "runtime: " << m_application->model().runtime().message();

    ConnectorQuibModel observer(stateDirectory());
    ASSERT_TRUE(test::waitFor(
        [&] {
            return quib().status() == ConnectorQuibModel::kHereStatus &&
                   leaseIdHeldBy(observer, quib().endpoint()).has_value();
        },
        60s))
        << "status: " << quib().status();
    EXPECT_EQ(quib().quibID(), quibID);
    ASSERT_TRUE(quib().residenceValue());
    EXPECT_EQ(quib().residenceValue()->height, height);
    EXPECT_EQ(quib().residenceValue()->holder.id, quib().localResidenceEndpoint());
    EXPECT_TRUE(quib().registered());
}


// The application as a desktop starts it, in a home of its own: the built copy installs itself and
// the installed copy serves; each quit is a real one of that process.
class CompanionAcrossQuits : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBundle + kExecutable)) GTEST_SKIP() << "the assembled bundle is missing";
        if (::getuid() != 0) GTEST_SKIP() << "the isolated desktop needs a PID namespace (root)";
        composedDesktop();
        ASSERT_TRUE(m_desktop.ready());
        std::filesystem::create_directories(home() + "/run");
        std::filesystem::permissions(home() + "/run", std::filesystem::perms::owner_all);
    }

    std::string home() const { return m_home.file("home"); }
    std::string installed() const { return home() + "/Applications/Vessik Connector.app" + kExecutable; }
    std::string stateDirectory() const { return home() + "/.vessik"; }

    // The serving copy's pid once one runs: the installed copy, started by the built one the first time.
    std::optional<pid_t> startServing() {
        m_launches.push_back(m_desktop.start(std::filesystem::exists(installed()) ? installed() : kBundle + kExecutable,
                                             home()));
        std::optional<pid_t> serving;
        test::waitFor(
            [&] {
                const auto copies = m_desktop.running(installed());
                if (copies.size() == 1) serving = copies.front();
                return serving.has_value();
            },
            120s);
        return serving;
    }

    // The floating panel (240 x 260) of that process is on the screen: it is shown only while the
    // application holds the runtime's display lease. (The runtime itself cannot be asked from
    // outside the desktop's PID namespace: its status file names it by its pid in there.)
    static bool showsPanel(pid_t pid) {
        const std::string inner = test::innerPid(pid);
        const std::string tree = output({"/usr/bin/xwininfo", "-root", "-tree"});
        static const std::regex line(R"re(^\s*(0x[0-9a-f]+) .*: \(.*\)\s+240x260\+)re");
        std::istringstream lines(tree);
        std::string text;
        while (std::getline(lines, text)) {
            std::smatch match;
            if (!std::regex_search(text, match, line)) continue;
            const std::string id = match[1];
            if (output({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}).find("= " + inner + "\n") == std::string::npos)
                continue;
            if (output({"/usr/bin/xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return true;
        }
        return false;
    }

    std::string pendingFile() const {
        std::ifstream file(stateDirectory() + "/quib-v1/desktop-ui-pending.json");
        if (!file) return "(missing)";
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    static std::string output(const std::vector<std::string>& argv) {
        test::SpawnedProcess process({.argv = argv, .input = test::Stream::null, .error = test::Stream::null});
        process.finish(10s);
        return process.out();
    }

    test::TempDir m_home;
    test::IsolatedDesktop m_desktop;
    std::vector<std::unique_ptr<test::SpawnedProcess>> m_launches;
};

TEST_F(CompanionAcrossQuits, quittingWhileTheCompanionIsShownLeavesNothingPendingAndTheNextStartShowsIt) {
    struct Way {
        const char* name;
        std::function<void(pid_t)> quit;
    };
    const Way ways[] = {
        {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); }},
        // Without a tray, closing the main window ends the interface.
        {"closing the window", [](pid_t pid) { requestWindowClose(std::stoi(test::innerPid(pid))); }},
    };
    auto serving = startServing();
    ASSERT_TRUE(serving) << "no installed copy serves";
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_TRUE(test::waitFor([&] { return showsPanel(*serving); }, 90s))
            << "not shown; pending: " << pendingFile() << "\n" << output({"/usr/bin/xwininfo", "-root", "-tree"});
        way.quit(*serving);
        ASSERT_TRUE(test::waitFor([&] { return proc::ProcFs().isGone(*serving); }, 30s)) << "the copy did not quit";
        EXPECT_EQ(pendingFile(), "{}") << "an operation was left pending";

        serving = startServing();
        ASSERT_TRUE(serving) << "the installed copy did not start again";
    }
    EXPECT_TRUE(test::waitFor([&] { return showsPanel(*serving); }, 90s))
        << "not shown after the last start; pending: " << pendingFile();
}

}  // namespace
}  // namespace vessik
