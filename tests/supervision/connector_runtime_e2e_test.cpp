// The supervisor starts the real stand-in runtime from the assembled bundle under the built
// solotoken; the runtime outlives the supervisor and the next supervisor reuses it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/Environment.h"
#include "common/UniqueFd.h"
#include "platform/bundle/MainBundle.h"
#include "supervision/ConnectorRuntime.h"
#include "supervision/ConnectorStatusFile.h"
#include "supervision/DesktopObservation.h"
#include "supervision/SupervisorFixture.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBundle = VESSIK_BUNDLE_DIR;

ConnectorRuntime::Environment bundleEnvironment(int port) {
    auto env = ConnectorRuntime::standardEnvironment();
    const auto bundle = MainBundle::fromExecutable(std::string(kBundle) + "/Contents/MacOS/Vessik Connector");
    env.resourceFolder = [bundle] { return bundle ? bundle->resourceFolder() : std::nullopt; };
    env.scripts.build = bundle ? bundle->infoString("CFBundleVersion") : std::nullopt;
    auto base = currentEnvironment();
    setEnvironmentEntry(base, "VESSIK_PEER_LISTEN_PORT", std::to_string(port));
    env.scripts.environment = base;
    env.scripts.listenPort = std::to_string(port);
    env.systemctl = "/nonexistent/systemctl";  // no legacy service here, whatever the host runs
    return env;
}

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(ConnectorRuntimeEndToEnd, runtimeOutlivesItsSupervisorAndIsReused) {
    test::ensureApplication();
    ASSERT_EQ(::access((std::string(kBundle) + "/Contents/Resources/runtime/connector/native/solotoken").c_str(), X_OK),
              0);
    test::TempDir home;
    const std::string state = home.path() + "/.vessik";
    const int port = test::freeTcpPort();

    pid_t runtimePid = 0;
    {
        ConnectorRuntime first(bundleEnvironment(port));
        first.start(state, false);
        ASSERT_TRUE(test::waitUntil([&] { return first.childPid().has_value(); }, 30s)) << first.message();
        EXPECT_EQ(first.message(), "正在启动直连与加密中继服务…");
        std::optional<DesktopObservation> observation;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                observation = DesktopObservation::read(state, std::chrono::system_clock::now());
                return observation->status.has_value();
            },
            30s))
            << test::readFile(ConnectorStatusFile::folderPath(state) + "/runtime.log");
        EXPECT_EQ(observation->status->listenPort, port);
        runtimePid = observation->status->pid;
        first.observe(observation->status);
        EXPECT_EQ(first.upgradeNotice(), std::nullopt);
    }
    // The supervisor is gone; the runtime is not.
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(alive(runtimePid));

    ConnectorRuntime second(bundleEnvironment(port));
    second.start(state, false);
    ASSERT_TRUE(test::waitUntil([&] { return second.message() == "直连服务正在运行。"; }, 30s)) << second.message();
    EXPECT_FALSE(second.childPid());
    EXPECT_TRUE(second.observingExternalRuntime());
    EXPECT_EQ(test::resultOf(second.isCurrentInstalledRuntime()), true);

    // Ending the runtime is not the supervisor's business; the test cleans up after itself.
    ::kill(runtimePid, SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return !alive(runtimePid); }, 10s));
}

}  // namespace
}  // namespace vessik
