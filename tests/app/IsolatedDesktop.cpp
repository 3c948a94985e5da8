/*
 * Builds a private desktop around one unshare process whose child, a D-Bus session daemon, is the
 * first process of a new PID namespace. The constructor records the daemon's pid and bus address;
 * programs are then started by entering the daemon's namespaces with nsenter. The queries scan
 * /proc from outside and keep the processes whose namespace link equals the daemon's. Pids
 * therefore come in two kinds, those the test sees and the inner ones found in status files and
 * window properties; innerPid translates from the first to the second.
 */
#include "IsolatedDesktop.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "common/ChildProcess.h"
#include "common/StrictJson.h"
#include "platform/proc/ProcFs.h"
#include "support/LoopbackPort.h"
#include "support/SanitizerEnvironment.h"
#include "support/WebEngineTestSetting.h"

namespace vessik::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A link that cannot be read gives an empty string, which callers must not take for a match.
std::string linkOf(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

std::string output(const std::vector<std::string>& argv) {
    ChildRequest request;
    request.program = argv[0];
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.timeout = 10s;
    return runChild(request).output;
}

}  // namespace

IsolatedDesktop::IsolatedDesktop() {
    ProcessLaunch launch;
    // unshare itself stays in the old PID namespace and only its child enters the new one, hence
    // --fork. The daemon becomes pid 1 there, so the kernel ends all other processes of the
    // namespace when it dies, and --kill-child ends the daemon along with unshare.
    launch.argv = {"/usr/bin/unshare",     "--pid",     "--fork",   "--mount-proc",     "--kill-child",
                   "/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"};
    launch.input = Stream::null;
    launch.killedWithTest = true;
    m_holder = std::make_unique<SpawnedProcess>(launch);
    // The address is complete only once its line has ended, so the wait is for the newline rather
    // than for the first output.
    m_holder->runUntil([&] { return m_holder->out().find('\n') != std::string::npos; }, 10s);
    m_bus = m_holder->out().substr(0, m_holder->out().find('\n'));
    // The holder is unshare, so its first child is the daemon, under the pid seen from the test.
    // Without a child m_init stays -1 and ready() is false.
    const auto children = proc::ProcFs().children(m_holder->pid());
    if (!children.empty()) m_init = children.front();
}

std::unique_ptr<SpawnedProcess> IsolatedDesktop::start(const std::string& program, const std::string& home,
                                                       bool keepErrors, const std::vector<std::string>& extra) {
    ProcessLaunch launch;
    launch.argv = {"/usr/bin/nsenter", "--target", std::to_string(m_init), "--pid", "--mount", "--", program};
    // The desktop has its own processes and mounts but shares the network with other tests, so
    // each started program is given a listening port of its own.
    std::vector<std::string> environment{
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "LANG=C.UTF-8",
        "DISPLAY=" + std::string(std::getenv("DISPLAY")),
        "DBUS_SESSION_BUS_ADDRESS=" + m_bus,
        "XDG_RUNTIME_DIR=" + home + "/run",
        "VESSIK_PEER_LISTEN_PORT=" + std::to_string(freeTcpPort()),
        "QT_LOGGING_RULES=vessik.*.info=true",
    };
    for (auto& setting : webEngineEnvironment()) environment.push_back(std::move(setting));
    for (auto& setting : sanitizerEnvironment()) environment.push_back(std::move(setting));
    for (const auto& setting : extra) {
        // The "=" belongs to the compared name, so "HOME=/x" replaces only HOME and not a variable
        // whose name merely begins that way. Removing the old entry first leaves no duplicate name
        // in the environment.
        const std::string name = setting.substr(0, setting.find('=') + 1);
        std::erase_if(environment, [&](const std::string& item) { return item.starts_with(name); });
        environment.push_back(setting);
    }
    launch.environment = std::move(environment);
    launch.input = Stream::null;
    launch.output = Stream::null;
    launch.error = keepErrors ? Stream::pipe : Stream::null;
    return std::make_unique<SpawnedProcess>(launch);
}

int IsolatedDesktop::run(const std::vector<std::string>& command) {
    ProcessLaunch launch;
    launch.argv = {"/usr/bin/nsenter", "--target", std::to_string(m_init), "--pid", "--mount", "--"};
    launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    launch.input = Stream::null;
    launch.output = Stream::null;
    launch.error = Stream::null;
    SpawnedProcess process(launch);
    // -1 stands for a command that gave no exit status within 30 seconds.
    return process.waitExit(30s).value_or(-1);
}

bool IsolatedDesktop::holds(pid_t pid) const {
    const auto ours = linkOf("/proc/" + std::to_string(m_init) + "/ns/pid");
    // Without the test for empty, two links that cannot be read would compare equal and a foreign
    // process would count as one of this desktop.
    return !ours.empty() && linkOf("/proc/" + std::to_string(pid) + "/ns/pid") == ours;
}

std::vector<pid_t> IsolatedDesktop::running(const std::string& executable) const {
    const proc::ProcFs procfs;
    std::vector<pid_t> found;
    for (const pid_t pid : procfs.processes()) {
        const auto snapshot = procfs.snapshot(pid);
        // A process can end between the listing and its snapshot; it is then skipped.
        if (snapshot && snapshot->executable == executable && holds(pid)) found.push_back(pid);
    }
    return found;
}

std::string IsolatedDesktop::processes() const {
    const proc::ProcFs procfs;
    std::string list;
    // Here a process without a readable executable is still listed, as "?", so the failure message
    // does not hide it.
    for (const pid_t pid : procfs.processes())
        if (holds(pid)) list += procfs.snapshot(pid).value_or(proc::ProcessSnapshot{}).executable.value_or("?") + "\n";
    return list;
}

bool IsolatedDesktop::holdsInnerPid(const std::string& inner) const {
    const proc::ProcFs procfs;
    for (const pid_t pid : procfs.processes()) {
        if (holds(pid) && procfs.identity(pid) && innerPid(pid) == inner) return true;
    }
    return false;
}

std::string innerPid(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("NSpid:")) continue;
        // NSpid lists the pids from the reader's namespace to the innermost one, so the last field
        // is wanted: "NSpid:", 18820 and 7 give "7". A process without a nested namespace yields
        // its ordinary pid.
        return line.substr(line.find_last_of(" \t") + 1);
    }
    return {};
}

// Windows are first found by title in the X server's tree, then matched by pid and map state. The
// title alone is not enough, because copies from other tests can be on the same display.
bool showsWindow(pid_t pid) {
    const std::string inner = innerPid(pid);
    if (inner.empty()) return false;
    const std::string tree = output({"/usr/bin/xwininfo", "-root", "-tree"});
    // The first group captures the window id, which the later xprop and xwininfo calls need.
    const std::regex windowLine(R"re(^\s*(0x[0-9a-f]+) "Vessik Connector": \(")re");
    std::istringstream lines(tree);
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch match;
        if (!std::regex_search(line, match, windowLine)) continue;
        const std::string id = match[1];
        // The "= " before and the newline after make the pid match whole: 7 is found in neither "=
        // 71" nor "= 17".
        if (output({"/usr/bin/xprop", "-id", id, "_NET_WM_PID"}).find("= " + inner + "\n") == std::string::npos)
            continue;
        // IsViewable needs the window and all its ancestors to be mapped. A window that fails does
        // not end the search, as another of the same process may pass.
        if (output({"/usr/bin/xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
}

bool interfaceLockHeld(const std::string& home) {
    // Read from the kernel's list of locks: a probe that took the lock itself, however briefly,
    // would make a copy starting at that moment find the interface taken.
    struct stat status {};
    // A lock file that does not exist yet counts as not held.
    if (::stat((home + "/.local/share/Vessik Connector/interface.lock").c_str(), &status) != 0) return false;
    char device[32];
    // The kernel prints the device numbers in hexadecimal with at least two digits and the inode
    // in decimal, so device 254, 0 gives "fe:00:" before the inode.
    std::snprintf(device, sizeof device, "%02x:%02x:", major(status.st_dev), minor(status.st_dev));
    const std::string file = device + std::to_string(status.st_ino);
    std::ifstream locks("/proc/locks");
    // "1: FLOCK  ADVISORY  WRITE 18820 fe:00:10974225 0 EOF"; a waiter's line has "->" where the kind is.
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, kind, mode, access, pid, where;
        words >> number >> kind >> mode >> access >> pid >> where;
        if (kind == "FLOCK" && access == "WRITE" && where == file) return true;
    }
    return false;
}

// The pid is the one inside the desktop, so compare it through holdsInnerPid or innerPid. A
// missing file, unreadable JSON and a missing pid all give nothing, which lets a test simply ask
// again while the runtime starts.
std::optional<pid_t> runtimeOf(const std::string& home) {
    std::ifstream file(home + "/.vessik/peer-direct-v1/desktop/status.json");
    if (!file) return std::nullopt;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    try {
        const auto status = json::parseObject(text);
        return json::requireInteger<int32_t>(status, "pid");
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace vessik::test
