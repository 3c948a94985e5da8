/*
 * Decides from live process data whether a runner and its single child form a detached job.
 * ProcessJudge supplies the basic judgements, namely who owns a process and who signed it, and
 * verifyJobProcess combines them with arguments, open descriptors, directories and script digests.
 * It stops at the first check that fails and returns that check's reason, so the order of the
 * checks decides what the caller sees. The process identities are compared once more at the end,
 * because the facts are gathered one after another while the processes run.
 */
#include "helpers/guards/jobsentry/JobProcess.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "helpers/guards/jobsentry/JobFiles.h"
#include "helpers/guards/jobsentry/TrustedReads.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/RunningCode.h"

namespace vessik::jobsentry {
namespace {

constexpr std::size_t kMaxPath = 1024;  // arguments and expected paths are shorter than this
// The runner needs all three: node, its script and the job directory. The task has two.
constexpr std::size_t kMaxArguments = 3;

bool absolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

// The argument area as the check reads it: 1 to 3 arguments, each shorter than 1024 bytes.
std::optional<std::vector<std::string>> argumentsOf(const proc::ProcessSnapshot& process) {
    const auto& arguments = process.arguments;
    if (arguments.empty() || arguments.size() > kMaxArguments) return std::nullopt;
    for (const auto& argument : arguments) {
        if (argument.size() >= kMaxPath) return std::nullopt;
    }
    return arguments;
}

// A process that started its own session has its pid as group and session id. With pid 4120, group
// 4120 and session 4120 it passes only if no terminal foreground group is reported, so a terminal
// hanging up cannot signal it.
bool leadsGroupAndSession(const proc::ProcessSnapshot& process) {
    const pid_t pid = process.identity.pid;
    return process.processGroup == pid && process.session == pid && process.terminalForegroundGroup <= 0;
}

// Descriptor `fd` of the process is the file at `path` (same device and inode).
bool descriptorIs(const std::vector<proc::OpenFile>& files, int fd, const std::string& path) {
    struct stat st{};
    // stat follows symbolic links, so the comparison is with the final file; a path that cannot be
    // read counts as no match.
    if (::stat(path.c_str(), &st) != 0) return false;
    const auto it =
        std::find_if(files.begin(), files.end(), [fd](const proc::OpenFile& file) { return file.fd == fd; });
    return it != files.end() && it->device == st.st_dev && it->inode == st.st_ino;
}

// A match with the first digest settles it without reading the workspace module; that module
// counts only together with the second runner digest.
bool runnerContractHolds(const RunnerContract& contract, const std::string& root) {
    const std::string runner = root + "/connector/computer-job-runner-v1.mjs";
    if (sourceHashMatches(runner, contract.runnerDigest)) return true;
    return sourceHashMatches(runner, contract.secondRunnerDigest) &&
           sourceHashMatches(root + "/connector/computer-job-workspace-v1.mjs", contract.workspaceDigest);
}

}  // namespace

// The values follow the field order of the struct. All three are strings, so a swapped pair would
// still compile.
RunnerContract RunnerContract::ofThisBuild() {
    return {VESSIK_JOB_RUNNER_SHA256, VESSIK_JOB_RUNNER_SECOND_SHA256, VESSIK_JOB_WORKSPACE_SHA256};
}

// Only a reference is kept, so the ProcFs must outlive the judge.
ProcessJudge::ProcessJudge(const proc::ProcFs& procfs) : m_procfs(procfs) {}

std::optional<proc::ProcessSnapshot> ProcessJudge::info(pid_t pid) const {
    if (pid <= 1) return std::nullopt;
    auto snapshot = m_procfs.snapshot(pid);  // a zombie has none
    if (!snapshot) return std::nullopt;
    const uid_t self = ::getuid();
    // Both ids must match: a set-uid program started by this user has the right real uid but
    // another effective one, and is refused.
    if (snapshot->identity.uid != self || snapshot->effectiveUid != self) return std::nullopt;
    return snapshot;
}

bool ProcessJudge::signedAsNode(const proc::ProcessIdentity& identity) const {
    auto& code = codesign::RunningCode::maker();
    // An unset value means not asked yet, an empty one means asked and no usable team found. A
    // failed lookup is therefore remembered too and not repeated.
    if (!m_ownTeam) {
        const auto own = code.check(::getpid());
        m_ownTeam = own && !own->signature.adhoc ? own->signature.team : std::string();
    }
    if (m_ownTeam->empty()) return false;  // an unsigned verifier trusts nobody
    const auto running = code.check(identity);
    if (!running || running->signature.adhoc || running->signature.team != *m_ownTeam) return false;
    const auto& identifier = running->signature.identifier;
    return identifier == "node" || identifier == std::string(codesign::componentPrefix()) + "node";
}

Result<VerifiedJob, Refusal> verifyJobProcess(const ProcessJudge& judge, const RunnerContract& contract,
                                              const JobProcessQuestion& question) {
    const std::string node = question.runtimeRoot + "/node";
    const std::string script = question.runtimeRoot + "/connector/computer-job-runner-v1.mjs";
    const auto taskName = taskFileName(question.language);
    // An unknown language leaves a path ending in "/" here and is refused only once the runner has
    // been checked, so an absent runner is reported first.
    const std::string taskFile = question.taskDirectory + "/" + taskName.value_or("");
    // The script suffix has 37 bytes, so a runtime root of 986 bytes gives 1023 and passes, while
    // 987 gives 1024 and is refused. The task directory is covered through the task file's path.
    for (const auto* path : {&node, &script, &question.jobDirectory, &taskFile}) {
        if (path->size() >= kMaxPath) return refuseUsage();
    }

    if (!absolute(question.runtimeRoot) || !absolute(question.jobDirectory) || !absolute(question.taskDirectory) ||
        !isPrivateDirectory(question.jobDirectory) || !isPrivateDirectory(question.taskDirectory)) {
        return refuse(Reason::directoryUnverified);
    }

    const auto runner = judge.info(question.runner);
    if (!runner) return refuse(Reason::absent);
    // A parent of 2 or more also switches on the runner contract check further down; with 0 or 1
    // both are skipped.
    const bool checkParent = question.parent >= 2;
    if ((checkParent && runner->parent != question.parent) || !leadsGroupAndSession(*runner) ||
        !judge.signedAsNode(runner->identity)) {
        return refuse(Reason::runnerIdentityUnverified);
    }

    const auto runnerArguments = argumentsOf(*runner);
    if (!runnerArguments || runnerArguments->size() != 3 || !samePath((*runnerArguments)[0], node) ||
        !samePath((*runnerArguments)[1], script) || !samePath((*runnerArguments)[2], question.jobDirectory)) {
        return refuse(Reason::runnerArgumentsUnverified);
    }

    if (checkParent && !runnerContractHolds(contract, question.runtimeRoot)) {
        return refuse(Reason::runnerContractUnverified);
    }

    // A pipe or terminal inherited from the parent could break once the parent exits, so all three
    // standard descriptors must be /dev/null.
    const auto& procfs = judge.procfs();
    const auto runnerFiles = procfs.readOpenFiles(runner->identity.pid);
    if (!runnerFiles || !descriptorIs(*runnerFiles, 0, "/dev/null") || !descriptorIs(*runnerFiles, 1, "/dev/null") ||
        !descriptorIs(*runnerFiles, 2, "/dev/null")) {
        return refuse(Reason::runnerDependsOnParentIO);
    }

    const auto children = procfs.children(runner->identity.pid);
    // No child leaves no task to verify, and with two it would be unclear which one is the task.
    if (children.size() != 1) return refuse(Reason::childrenUnverified);
    const auto task = judge.info(children.front());
    // The parent is read again from the snapshot, as the child may have exited and its pid been
    // reused since the list was made.
    if (!task || task->parent != runner->identity.pid || !leadsGroupAndSession(*task)) {
        return refuse(Reason::taskNotDetached);
    }

    if (!taskName) return refuseUsage();
    const auto taskArguments = argumentsOf(*task);
    if (!taskArguments || taskArguments->size() != 2 || !samePath((*taskArguments)[1], taskFile)) {
        return refuse(Reason::taskArgumentsUnverified);
    }

    // Device and inode are compared instead of path text, so a directory replaced under the same
    // name is noticed.
    struct stat taskDirectory{};
    const auto workingDirectory = procfs.workingDirectoryFile(task->identity.pid);
    if (::stat(question.taskDirectory.c_str(), &taskDirectory) != 0 || !workingDirectory ||
        workingDirectory->first != taskDirectory.st_dev || workingDirectory->second != taskDirectory.st_ino) {
        return refuse(Reason::taskDirectoryChanged);
    }

    // Both output streams must go to this one file; a separate file for standard error is refused.
    const std::string output = question.taskDirectory + "/stdout.txt";
    const auto taskFiles = procfs.readOpenFiles(task->identity.pid);
    if (!taskFiles || !descriptorIs(*taskFiles, 0, "/dev/null") || !descriptorIs(*taskFiles, 1, output) ||
        !descriptorIs(*taskFiles, 2, output)) {
        return refuse(Reason::taskIOUnverified);
    }

    // Everything above was read from live processes; only unchanged start times vouch for it.
    if (!procfs.matches(runner->identity) || !procfs.matches(task->identity)) return refuse(Reason::changed);
    return VerifiedJob{*runner, *task};
}

}  // namespace vessik::jobsentry
