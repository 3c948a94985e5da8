#include "helpers/guards/handoffscope/Inspection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/RunningCode.h"

namespace vessik::handoffscope {
namespace {

constexpr std::string_view kOwnerSuffix = ".app/Contents/Resources/runtime/connector/native/solotoken";
constexpr std::string_view kRootSuffix = "/connector/native/solotoken";
constexpr std::size_t kMaxProcesses = 32'767;
constexpr std::size_t kMaxBridges = 32;
constexpr std::size_t kMaxShells = 32;
constexpr std::size_t kMaxArgumentArea = 64 * 1024;
constexpr std::size_t kMaxTeam = 127;
constexpr std::size_t kMaxIdentifier = 511;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<std::string> realPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::string withoutPrivate(const std::string& path) {
    for (const std::string_view prefix : {"/private/tmp/", "/private/var/", "/private/etc/"}) {
        if (path.compare(0, prefix.size(), prefix) == 0) return path.substr(std::string_view("/private").size());
    }
    return path;
}

std::string component(const char* name) { return std::string(codesign::componentPrefix()) + name; }

std::string pathOf(const proc::ProcessSnapshot& process) { return process.executable.value_or(""); }

// The argument area as read here: at most 64 KiB in all.
std::optional<std::vector<std::string>> argumentsOf(const proc::ProcessSnapshot& process) {
    std::size_t total = 0;
    for (const auto& argument : process.arguments) total += argument.size() + 1;
    if (process.arguments.empty() || total > kMaxArgumentArea) return std::nullopt;
    return process.arguments;
}

bool argumentsAre(const proc::ProcessSnapshot& process, const std::vector<std::string>& expected) {
    const auto arguments = argumentsOf(process);
    if (!arguments || arguments->size() != expected.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!sameArgument((*arguments)[i], expected[i])) return false;
    }
    return true;
}

bool isJobId(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// A shell is a child that runs one of the known shells (compared as files: /bin/sh is a link).
std::optional<std::string> shellPath(const proc::ProcessSnapshot& process) {
    const std::string path = pathOf(process);
    if (path.empty()) return std::nullopt;
    for (const char* shell : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
        if (path == shell || sameArgument(path, shell)) return path;
    }
    return std::nullopt;
}

std::string programName(const proc::ProcessSnapshot& process) {
    const std::string path = pathOf(process);
    const auto slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? process.command : path.substr(slash + 1);
    if (name == "codex" || name == "claude" || name == "node") return name;
    // Linux installs versioned interpreters ("python3.11") behind the plain names.
    if (name == "python3" || name == "Python" || name.rfind("python3.", 0) == 0) return "python";
    if (name == "zsh" || name == "bash" || name == "sh" || name == "dash") return "shell";
    return "other";
}

class Findings {
public:
    explicit Findings(Inspection& inspection) : m_inspection(inspection) {}
    // Terminal tasks stay interruptible; unverified findings block a confirmed stop.
    void add(const char* reason) {
        m_inspection.tasksActive = true;
        m_inspection.reason = reason;
        const std::string_view code = reason;
        if (code == "SHELL_TASK_ACTIVE") {
            m_inspection.terminalActivity = true;
        } else if (code != "INDEPENDENT_JOB_HANDOFF_REQUIRED") {
            m_inspection.unverifiedActivity = true;
            m_inspection.terminalActivity = true;
        }
    }

private:
    Inspection& m_inspection;
};

}  // namespace

std::string shortAnswerText(ShortAnswer answer) {
    switch (answer) {
    case ShortAnswer::absent: return R"({"state":"absent"})";
    case ShortAnswer::lockOwnerUnverified:
        return R"({"state":"unverified","reason":"LOCK_OWNER_UNVERIFIED","forceAvailable":false})";
    case ShortAnswer::ownerArgumentsUnverified:
        return R"({"state":"unverified","reason":"OWNER_ARGUMENTS_UNVERIFIED","forceAvailable":false})";
    case ShortAnswer::nodeExecutableUnverified:
        return R"({"state":"unverified","reason":"NODE_EXECUTABLE_UNVERIFIED","forceAvailable":false})";
    case ShortAnswer::nodeArgumentsUnverified: return R"({"state":"unverified","reason":"NODE_ARGUMENTS_UNVERIFIED"})";
    case ShortAnswer::unverified: return R"({"state":"unverified"})";
    }
    return R"({"state":"unverified"})";
}

std::string Inspection::answerReason() const {
    if (tasksActive) return reason;
    if (!ownerSigned) return "OWNER_SIGNATURE_UNVERIFIED";
    if (!nodeSigned) return "NODE_SIGNATURE_UNVERIFIED";
    return "IDLE";
}

bool signedComponent(const proc::ProcessIdentity& identity, const std::vector<std::string>& identifiers) {
    auto& code = codesign::RunningCode::maker();
    static const std::string ownTeam = [&] {
        const auto own = code.check(::getpid());
        return own && !own->signature.adhoc ? own->signature.team : std::string();
    }();
    if (ownTeam.empty()) return false;  // an unsigned probe trusts nobody
    const auto running = code.check(identity);
    if (!running || running->signature.adhoc) return false;
    const auto& signature = running->signature;
    if (signature.team.size() > kMaxTeam || signature.identifier.size() > kMaxIdentifier) return false;
    return signature.team == ownTeam &&
           std::find(identifiers.begin(), identifiers.end(), signature.identifier) != identifiers.end();
}

bool sameArgument(const std::string& left, const std::string& right) {
    if (left == right) return true;
    if (left.empty() || right.empty() || left.front() != '/' || right.front() != '/') return false;
    struct stat a{};
    struct stat b{};
    if (::stat(left.c_str(), &a) == 0 && ::stat(right.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
        return true;
    }
    const auto realLeft = realPath(left);
    const auto realRight = realPath(right);
    if (realLeft && realRight && *realLeft == *realRight) return true;
    return withoutPrivate(left) == withoutPrivate(right);
}

std::optional<std::vector<proc::ProcessSnapshot>> snapshotProcesses(const proc::ProcFs& procfs) {
    const auto pids = procfs.processes();
    if (pids.empty() || pids.size() > kMaxProcesses) return std::nullopt;
    const uid_t self = ::getuid();
    std::vector<proc::ProcessSnapshot> processes;
    for (const pid_t pid : pids) {
        auto snapshot = procfs.snapshot(pid);  // zombies have none
        if (snapshot && snapshot->effectiveUid == self) processes.push_back(std::move(*snapshot));
    }
    return processes;
}

bool holdsFile(const proc::ProcFs& procfs, pid_t pid, const LockFile& lock) {
    const auto files = procfs.readOpenFiles(pid);
    if (!files) return false;
    return std::any_of(files->begin(), files->end(), [&](const proc::OpenFile& file) {
        return file.device == lock.device && file.inode == lock.inode;
    });
}

Result<Inspection, ShortAnswer> inspect(const proc::ProcFs& procfs, const std::vector<proc::ProcessSnapshot>& processes,
                                        const LockFile& lock, bool forced, const JobVerifier* verifyJob) {
    // The lock owner: exactly one solotoken at the bundle's place that holds the lock.
    std::vector<proc::ProcessSnapshot> owners;
    for (const auto& process : processes) {
        std::string path = pathOf(process);
        if (!endsWith(path, "/solotoken") && process.command.rfind("solotoken", 0) != 0) continue;
        const bool holds = holdsFile(procfs, process.identity.pid, lock);
        if (!endsWith(path, kOwnerSuffix) && holds && !process.arguments.empty()) path = process.arguments.front();
        if (endsWith(path, kOwnerSuffix) && holds) {
            owners.push_back(process);
            owners.back().executable = path;
        }
    }
    if (owners.size() != 1) return Failure{ShortAnswer::lockOwnerUnverified};

    Inspection inspection;
    inspection.owner = owners.front();
    inspection.ownerSigned = signedComponent(inspection.owner.identity, {component("solotoken"), "solotoken"});
    const std::string ownerPath = pathOf(inspection.owner);
    inspection.runtimeRoot = ownerPath.substr(0, ownerPath.size() - kRootSuffix.size());
    const std::string root = inspection.runtimeRoot;
    if (inspection.owner.arguments.empty() || inspection.owner.arguments.front().size() >= 4096 ||
        !endsWith(inspection.owner.arguments.front(), kOwnerSuffix)) {
        return Failure{ShortAnswer::ownerArgumentsUnverified};
    }
    const std::string& argumentZero = inspection.owner.arguments.front();
    inspection.argumentRoot = argumentZero.substr(0, argumentZero.size() - kRootSuffix.size());
    const std::string& argumentRoot = inspection.argumentRoot;
    const std::string argumentNode = argumentRoot + "/node";
    const std::string peerMain = argumentRoot + "/connector/peer-main.mjs";

    std::vector<const proc::ProcessSnapshot*> nodes;
    for (const auto& process : processes) {
        if (process.parent == inspection.owner.identity.pid) nodes.push_back(&process);
    }
    if (!nodes.empty()) inspection.nodeSigned = signedComponent(nodes.back()->identity, {component("node"), "node"});
    if (nodes.size() != 1 || (!pathOf(*nodes.front()).empty() &&
                              !sameArgument(pathOf(*nodes.front()), root + "/node") && !inspection.nodeSigned)) {
        return Failure{ShortAnswer::nodeExecutableUnverified};
    }
    inspection.node = *nodes.front();
    if (!argumentsAre(inspection.node, {argumentNode, peerMain})) return Failure{ShortAnswer::nodeArgumentsUnverified};
    if (!argumentsAre(inspection.owner, {argumentZero, lock.path, argumentNode, peerMain})) {
        return Failure{ShortAnswer::unverified};
    }
    const std::string lockFolder = lock.path.substr(0, lock.path.rfind('/'));
    inspection.stateDirectory = lockFolder.substr(0, lockFolder.rfind('/'));

    Findings findings(inspection);
    const pid_t self = ::getpid();
    const pid_t node = inspection.node.identity.pid;
    std::vector<const proc::ProcessSnapshot*> bridges;
    for (const auto& process : processes) {
        if (process.parent != node || process.identity.pid == self) continue;
        const std::string path = pathOf(process);
        if (!inspection.screenHelper && !forced && sameArgument(path, root + "/connector/native/viewcaster") &&
            signedComponent(process.identity, {component("viewcaster")}) &&
            procfs.children(process.identity.pid).empty()) {
            inspection.screenHelper = process.identity;
            continue;
        }
        const auto& arguments = process.arguments;
        if (arguments.size() == 3 && sameArgument(arguments[0], argumentNode) &&
            sameArgument(arguments[1], argumentRoot + "/connector/computer-job-runner-v1.mjs") &&
            !arguments[2].empty() && arguments[2].size() <= 1023 &&
            signedComponent(process.identity, {component("node"), "node"})) {
            const std::string& jobDirectory = arguments[2];
            const auto slash = jobDirectory.rfind('/');
            const std::string jobId = slash == std::string::npos ? "" : jobDirectory.substr(slash + 1);
            if (slash != std::string::npos && isJobId(jobId) &&
                sameArgument(jobDirectory.substr(0, slash), inspection.stateDirectory + "/computer-jobs-v1")) {
                const JobCandidate candidate{process.identity, jobId};
                inspection.candidates.push_back(candidate);
                if (verifyJob && (*verifyJob)(inspection, candidate)) {
                    ++inspection.retainedJobs;
                } else {
                    findings.add("INDEPENDENT_JOB_HANDOFF_REQUIRED");
                }
                continue;
            }
        }
        if ((sameArgument(path, root + "/connector/native/ttyshuttle") ||
             signedComponent(process.identity, {"ttyshuttle"})) &&
            bridges.size() < kMaxBridges) {
            bridges.push_back(&process);
            continue;
        }
        findings.add("CONNECTOR_CHILD_ACTIVE_OR_UNKNOWN");
    }

    std::vector<pid_t> shells;
    std::vector<pid_t> verifiedShells;
    for (const auto* bridge : bridges) {
        int children = 0;
        for (const auto& process : processes) {
            if (process.parent != bridge->identity.pid) continue;
            ++children;
            const auto shell = shellPath(process);
            if (!shell) {
                findings.add("SHELL_ACTIVE_OR_UNVERIFIED");
                continue;
            }
            if (shells.size() < kMaxShells) shells.push_back(process.identity.pid);
            const auto running = procfs.hasRunningThread(process.identity.pid);
            if (!running || verifiedShells.size() >= kMaxShells) {
                findings.add("SHELL_ACTIVE_OR_UNVERIFIED");
                continue;
            }
            if (!argumentsAre(*bridge, {argumentRoot + "/connector/native/ttyshuttle", "--vessik-framed-input-v1",
                                        *shell, "-i"})) {
                findings.add("PTY_ARGUMENTS_UNVERIFIED");
                continue;
            }
            verifiedShells.push_back(process.identity.pid);
            if (process.processGroup != process.terminalForegroundGroup || *running) {
                findings.add("SHELL_TASK_ACTIVE");
            } else {
                ++inspection.idleShells;
            }
        }
        if (children != 1) findings.add("PTY_CHILDREN_UNVERIFIED");
    }
    for (const auto& process : processes) {
        if (std::find(verifiedShells.begin(), verifiedShells.end(), process.parent) != verifiedShells.end()) {
            findings.add("SHELL_TASK_ACTIVE");
        }
    }
    for (const auto& process : processes) {
        if (std::find(shells.begin(), shells.end(), process.parent) != shells.end()) {
            inspection.interactiveProgram = programName(process);
            break;
        }
    }
    return inspection;
}

}  // namespace vessik::handoffscope
