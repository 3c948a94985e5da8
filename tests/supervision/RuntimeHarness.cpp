#include "supervision/RuntimeHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "supervision/ConnectorStatusFile.h"

namespace vessik::test {

using namespace std::chrono_literals;

namespace {
constexpr const char* kNode = "/usr/bin/node";
}

StateDir::StateDir() : peer(ConnectorStatusFile::folderPath(dir.path())), log(peer + "/runtime.log") {
    ::mkdir(peer.c_str(), 0700);
    ::close(::open(log.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
}

std::string StateDir::logText() const { return readFile(log); }

namespace {

ProcessLaunch runtimeLaunch(const StateDir& state, int port, int log) {
    const std::string runtimeDir = VESSIK_RUNTIME_DIR;
    ProcessLaunch launch;
    launch.argv = {builtProgram("solotoken"), state.peer + "/runtime.lock", kNode,
                   runtimeDir + "/connector/peer-main.mjs"};
    launch.environment = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin",
                          "VESSIK_STATE_DIR=" + state.dir.path(), "VESSIK_INPUT_TUI_V1=1", "VESSIK_REALTIME_READ_V1=1",
                          "VESSIK_PEER_LISTEN_PORT=" + std::to_string(port)};
    launch.directory = runtimeDir;
    launch.input = Stream::null;
    launch.outputTo = log;
    launch.ownProcessGroup = true;
    return launch;
}

UniqueFd openLog(const StateDir& state) {
    UniqueFd log(::open(state.log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (!log) throw std::runtime_error("cannot open the runtime log");
    return log;
}

}  // namespace

// The temporary log descriptor lives until the child holds its own copy.
RuntimeProcess::RuntimeProcess(const StateDir& state, int port)
    : m_process(runtimeLaunch(state, port, openLog(state).get())) {}

RuntimeProcess::~RuntimeProcess() {
    if (m_process.exited()) return;
    ::kill(m_process.pid(), SIGTERM);  // solotoken alone: it hands the signal on to the runtime
    if (!waitExit(5s)) {
        m_process.kill(SIGKILL);
        waitExit(5s);
    }
}

std::optional<int> RuntimeProcess::waitExit(std::chrono::milliseconds limit) { return m_process.waitExit(limit); }

std::optional<DesktopObservation> waitForStatus(const std::string& stateDir, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto observation = DesktopObservation::read(stateDir, std::chrono::system_clock::now());
        if (observation.status) return observation;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

}  // namespace vessik::test
