#include "helpers/guards/support/RuntimeTree.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/ChildProcess.h"
#include "common/Sha256.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kCa = VESSIK_TEST_CA_DIR;

void copyExecutable(const std::string& from, const std::string& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ::chmod(to.c_str(), 0755);
}

std::string randomJobId() {
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    std::string id;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            id += '-';
        } else {
            id += "0123456789abcdef"[digit(device)];
        }
    }
    return id;
}

void writePrivate(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
}

// The process and every living process below it, parents first.
void collectTree(const proc::ProcFs& procfs, pid_t pid, std::vector<proc::ProcessIdentity>& into) {
    const auto identity = procfs.identity(pid);
    if (!identity) return;
    into.push_back(*identity);
    for (const pid_t child : procfs.children(pid)) collectTree(procfs, child, into);
}

}  // namespace

void signFile(const std::string& path, const std::string& identifier, const std::string& key) {
    ChildRequest request;
    request.program = builtProgram("vessik-codesign");
    request.arguments = {"sign",    "--identifier",           identifier, "--key", kCa + "/" + key + ".key",
                         "--chain", kCa + "/" + key + ".pem", path};
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.timeout = 60s;
    const auto result = runChild(request);
    if (!result.exitedWith(0)) throw std::runtime_error("signing failed: " + result.error);
}

RuntimeTree::RuntimeTree(TreeOptions options) {
    ::chmod(m_home.path().c_str(), 0755);  // other users may look in, as in a real home
    m_root = m_home.path() + "/Fake Connector.app/Contents/Resources/runtime";
    fs::create_directories(m_root + "/connector/native");
    copyExecutable(GUARD_FAKE_NODE, m_root + "/node");
    if (options.signedNode) signFile(m_root + "/node", "node");
    fs::copy_file(GUARD_RUNNER_SCRIPT, m_root + "/connector/computer-job-runner-v1.mjs");
    std::ofstream(m_root + "/connector/peer-main.mjs") << "// the fake node never reads this\n";
    for (const char* helper : {"solotoken", "handoffscope", "jobsentry", "ttyshuttle"}) {
        if (fs::exists(builtProgram(helper))) copyExecutable(builtProgram(helper), native(helper));
    }
    if (!options.signedOwner) {
        // An unsigned copy: the same code without its signature block.
        copyExecutable(builtProgram("solotoken"), native("solotoken"));
        const auto bytes = [&] {
            std::ifstream in(native("solotoken"), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        }();
        // The block ends with "VSKSIG\1\0" and the payload length; cut it off.
        const auto trailer = bytes.rfind(std::string("VSKSIG\x01\x00", 8));
        if (trailer == std::string::npos || trailer + 16 != bytes.size()) throw std::runtime_error("no signature");
        uint64_t length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[trailer + 8 + i]);
        std::ofstream(native("solotoken"), std::ios::binary | std::ios::trunc) << bytes.substr(0, trailer - length);
    }
    copyExecutable(GUARD_SLEEPER, native("viewcaster"));
    signFile(native("viewcaster"), std::string(VESSIK_COMPONENT_PREFIX) + "viewcaster");
    // A bridge by its signature alone, which never starts a shell.
    copyExecutable(GUARD_SLEEPER, native("bridge-stub"));
    signFile(native("bridge-stub"), "ttyshuttle");
    fs::create_directories(state() + "/peer-direct-v1");
    fs::create_directories(state() + "/computer-jobs-v1");
    fs::create_directories(workspace());
    for (const auto& folder : {state(), state() + "/peer-direct-v1", state() + "/computer-jobs-v1", workspace()}) {
        ::chmod(folder.c_str(), 0700);
    }
    writePrivate(lock(), "");
}

JobFiles RuntimeTree::addJob(const std::string& runnerVariant, const std::string& id) {
    JobFiles job;
    job.id = id.empty() ? randomJobId() : id;
    job.directory = state() + "/computer-jobs-v1/" + job.id;
    job.taskDirectory = workspace() + "/dorvo/jobs/" + job.id;
    job.taskFile = job.taskDirectory + "/task.sh";
    fs::create_directories(job.directory);
    fs::create_directories(job.taskDirectory);
    for (auto folder = fs::path(job.taskDirectory); folder != fs::path(workspace()); folder = folder.parent_path()) {
        ::chmod(folder.c_str(), 0700);
    }
    ::chmod(job.directory.c_str(), 0700);
    job.task = "while :; do sleep 1; done\n";
    std::ostringstream request;
    request << R"({"protocol":"vessik.computer-job.v1","jobId":")" << job.id
            << R"(","hostDeviceId":"host-1","appDeviceId":"app-1","workspace":")" << workspace()
            << R"(","language":"shell","fingerprint":{"n":1},"code":"while :; do sleep 1; done\n"})";
    job.request = request.str();
    writePrivate(job.directory + "/request.json", job.request);
    writePrivate(job.taskFile, job.task);
    writePrivate(job.directory + "/fake-runner",
                 job.taskDirectory + "\n/bin/sh\n" + job.taskFile + "\n" + runnerVariant + "\n");
    return job;
}

FakeRuntime::FakeRuntime(const RuntimeTree& tree, const std::vector<std::string>& plan,
                         const std::vector<std::string>& command, const std::vector<int>& keepOpen) {
    const std::string planFile = tree.home().write("plan-" + std::to_string(nowMs()), [&] {
        std::string text;
        for (const auto& line : plan) text += line + "\n";
        return text;
    }());
    ProcessLaunch launch;
    launch.argv = {tree.native("solotoken"), tree.lock(), tree.root() + "/node",
                   tree.root() + "/connector/peer-main.mjs"};
    if (!command.empty()) {
        launch.argv.resize(2);
        launch.argv.insert(launch.argv.end(), command.begin(), command.end());
    }
    launch.keepOpen = keepOpen;
    auto environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tree.home().path(), "TERM=dumb",
                                                "GUARD_FAKE_PLAN=" + planFile};
    launch.environment = environment;
    launch.killedWithTest = true;
    launch.error = Stream::null;
    m_process = std::make_unique<SpawnedProcess>(launch);
    const bool ready = m_process->runUntil(
        [&] {
            if (!command.empty()) {
                // Ready once the child runs the command, not while it is still a copy of solotoken.
                const proc::ProcFs procfs;
                const auto children = procfs.children(m_process->pid());
                const auto child = children.size() == 1 ? procfs.snapshot(children.front()) : std::nullopt;
                return child && child->arguments == command;
            }
            return m_process->out().find("ready\n") != std::string::npos;
        },
        20s);
    if (!ready) throw std::runtime_error("fake runtime did not start: " + m_process->out());
    std::istringstream lines(m_process->out());
    std::string kind;
    pid_t pid = 0;
    while (lines >> kind && kind != "ready" && lines >> pid) {
        m_children.emplace(kind, pid);
        if (pid <= 0) continue;
        if (const auto identity = proc::ProcFs().identity(pid)) m_tops.push_back(*identity);
    }
    if (const auto child = onlyChild(ownerPid())) {
        if (const auto identity = proc::ProcFs().identity(*child)) m_tops.push_back(*identity);
    }
}

FakeRuntime::~FakeRuntime() {
    // Everything the fixture started ends with it: the node below solotoken (which a SIGKILL to
    // solotoken alone would orphan, to run for ever), the plan's children in sessions of their own,
    // and all below them. Collected first, by identity, so an orphan is still found once its parent
    // has gone and a reused pid is never hit.
    const proc::ProcFs procfs;
    std::vector<proc::ProcessIdentity> tree;
    collectTree(procfs, ownerPid(), tree);
    for (const auto& identity : m_tops) {
        if (procfs.matches(identity)) collectTree(procfs, identity.pid, tree);
    }
    for (const auto& identity : tree) proc::signalProcess(procfs, identity, SIGKILL);
}

proc::ProcessIdentity FakeRuntime::owner() const { return proc::ProcFs().identity(ownerPid()).value(); }

pid_t FakeRuntime::nodePid() const {
    const auto children = proc::ProcFs().children(ownerPid());
    return children.size() == 1 ? children.front() : 0;
}

proc::ProcessIdentity FakeRuntime::node() const { return proc::ProcFs().identity(nodePid()).value(); }

std::vector<pid_t> FakeRuntime::children(const std::string& kind) const {
    std::vector<pid_t> pids;
    const auto [first, last] = m_children.equal_range(kind);
    for (auto it = first; it != last; ++it) pids.push_back(it->second);
    return pids;
}

std::string FakeRuntime::release(const std::string& barrier) {
    const std::size_t before = m_process->out().size();
    m_process->write("release " + barrier + "\n");
    std::string answer;
    m_process->runUntil(
        [&] {
            const auto at = m_process->out().find("release ", before);
            if (at == std::string::npos) return false;
            const auto end = m_process->out().find('\n', at);
            if (end == std::string::npos) return false;
            answer = m_process->out().substr(at + 8, end - at - 8);
            return true;
        },
        20s);
    return answer;
}

std::string identityRecord(const proc::ProcessIdentity& identity) {
    return "{\"pid\":" + std::to_string(identity.pid) + ",\"startedSec\":" + std::to_string(identity.startSeconds) +
           ",\"startedUsec\":" + std::to_string(identity.startMicroseconds) + "}";
}

std::string barrierText(
    const RuntimeTree& tree, const proc::ProcessIdentity& node,
    const std::vector<std::pair<JobFiles, std::pair<proc::ProcessIdentity, proc::ProcessIdentity>>>& jobs,
    double issuedAtMs) {
    std::ostringstream text;
    text.precision(17);
    text << R"({"protocol":"vessik.computer-job-handoff.v1","uid":)" << ::getuid() << R"(,"stateDirectory":")"
         << tree.state() << R"(","runtimeRoot":")" << tree.root() << R"(","issuedAtMs":)" << issuedAtMs << R"(,"node":)"
         << identityRecord(node) << R"(,"admissionFrozen":true,"phase":"frozen","jobs":[)";
    bool first = true;
    for (const auto& [job, processes] : jobs) {
        if (!first) text << ',';
        first = false;
        text << R"({"jobId":")" << job.id << R"(","workspace":")" << tree.workspace()
             << R"(","language":"shell","runner":)" << identityRecord(processes.first) << R"(,"task":)"
             << identityRecord(processes.second)
             << R"(,"appDeviceId":"app-1","hostDeviceId":"host-1","requestSHA256":")" << Sha256::hex(job.request)
             << R"(","taskSHA256":")" << Sha256::hex(job.task) << R"(","fingerprint":{"n":1}})";
    }
    text << "]}";
    return text.str();
}

double nowMs() {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

std::optional<pid_t> onlyChild(pid_t pid) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto children = proc::ProcFs().children(pid);
        if (children.size() == 1) return children.front();
        std::this_thread::sleep_for(25ms);
    }
    return std::nullopt;
}

}  // namespace vessik::test
