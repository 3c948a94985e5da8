/*
 * Starts the assembled application inside the test process, with a temporary home and the bundle's
 * own resources, and waits until the model holds a status and a QR image. The fixture skips when
 * the bundle is absent and otherwise prepares the widget application before a test creates
 * windows. The runtime is a process of its own that outlives the application object, so the test
 * finds its pid in the status file and ends it.
 */
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <QLabel>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/VessikConnectorApp.h"
#include "common/StrictJson.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kResources = kBundle + "/Contents/Resources";

// Ends a runtime that the application left running, as it should, once the test is done.
void endRuntimeOf(const std::string& stateDirectory) {
    // A status file that is absent or malformed throws, which here just means there is no known
    // runtime to end.
    try {
        const auto status = json::parseObject(test::readFile(stateDirectory + "/peer-direct-v1/desktop/status.json"));
        const auto pid = json::requireInteger<int32_t>(status, "pid");
        // For kill, 0 means the caller's process group and -1 every process it may signal, so only
        // a pid above 1 is used.
        if (pid > 1) ::kill(pid, SIGTERM);
    } catch (const std::exception&) {}
}

// A port nobody listens on now, so runtimes of tests running side by side never meet.
std::string freePort() { return std::to_string(test::freeTcpPort()); }

class ApplicationStartUp : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kBundle + "/Contents/MacOS/Vessik Connector"))
            GTEST_SKIP() << "the assembled bundle is missing";
        test::ensureWidgetApplication();
    }
};

TEST_F(ApplicationStartUp, startsTheBundledRuntimeAndPublishesAQRCode) {
    test::TempDir home;
    ::setenv("VESSIK_PEER_LISTEN_PORT", freePort().c_str(), 1);
    VessikConnectorApp application([&] {
        auto env = ConnectorModel::standardEnvironment({"Vessik Connector"});
        env.homeDirectory = home.path();
        env.makeInstallation = &test::installedCopySession;
        env.runtime.resourceFolder = [] { return std::optional<std::string>(kResources); };
        env.resourceFolder = [] { return std::optional<std::string>(kResources); };
        return env;
    });
    ConnectorMainWindow& window = application.showMainWindow();
    ConnectorModel& model = application.model();
    EXPECT_TRUE(model.starting());
    EXPECT_EQ(application.delegate().updater(), &model.updater());

    const bool published = test::waitFor([&] { return model.observation().status && model.qrImage(); }, 40s);
    // Comes before the assertion because a failing ASSERT_TRUE returns at once and would leave the
    // runtime running.
    endRuntimeOf(model.stateDirectory());
    ASSERT_TRUE(published) << "issue: " << model.observation().issue << "; runtime: " << model.runtime().message();
    EXPECT_EQ(model.stateDirectory(), home.path() + "/.vessik");
    EXPECT_TRUE(model.qrPayload()->starts_with("vessik://peer-bind/"));
    EXPECT_GT(model.qrImage()->width(), 20);
    // An image in the model does not mean the window has shown it yet, so visibility is polled
    // separately.
    ASSERT_TRUE(test::waitFor(
        [&] {
            auto* qr = window.findChild<QWidget*>("connector.pairingQR");
            return qr && qr->isVisible();
        },
        5s));
}

}  // namespace
}  // namespace vessik
