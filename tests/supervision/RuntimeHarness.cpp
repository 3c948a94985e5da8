#include "supervision/RuntimeHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

RuntimeProcess::RuntimeProcess(const StateDir& state, int port) {
    const std::string solotoken = builtProgram("solotoken");
    const std::string runtimeDir = VESSIK_RUNTIME_DIR;
    const std::vector<std::string> args = {solotoken, state.peer + "/runtime.lock", kNode, runtimeDir + "/connector/peer-main.mjs"};
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin",
                                          "VESSIK_STATE_DIR=" + state.dir.path(), "VESSIK_INPUT_TUI_V1=1",
                                          "VESSIK_REALTIME_READ_V1=1", "VESSIK_PEER_LISTEN_PORT=" + std::to_string(port)};
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    m_pid = ::fork();
    if (m_pid == 0) {
        ::setpgid(0, 0);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(state.log.c_str(), O_WRONLY | O_APPEND);
        if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::chdir(runtimeDir.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(m_pid, m_pid);
}

RuntimeProcess::~RuntimeProcess() {
    if (m_pid <= 0 || m_status) return;
    ::kill(m_pid, SIGTERM);
    if (!waitExit(5s)) {
        ::kill(-m_pid, SIGKILL);
        waitExit(5s);
    }
}

std::optional<int> RuntimeProcess::waitExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!m_status && std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        else
            std::this_thread::sleep_for(20ms);
    }
    return m_status;
}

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
