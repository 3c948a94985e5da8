#include "helpers/guards/jobsentry/Handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>

#include <openssl/rand.h>

#include "common/FileLock.h"
#include "common/PrivateFile.h"
#include "common/UniqueFd.h"
#include "common/WriteAll.h"
#include "helpers/guards/jobsentry/JobFiles.h"
#include "helpers/guards/jobsentry/TrustedReads.h"

namespace vessik::jobsentry {
namespace {

using json::Json;

constexpr double kFenceMs = 30'000;

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return path.substr(0, slash);
}

std::optional<pid_t> pidOf(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto pid = record.find("pid");
    if (pid == record.end() || !pid->is_number()) return std::nullopt;
    const double value = pid->get<double>();
    if (!(value >= 2 && value <= 4'194'304) || std::floor(value) != value) return std::nullopt;
    return static_cast<pid_t>(value);
}

// The barrier's state directory is private and the barrier sits in its "peer-direct-v1".
bool scopeHolds(const Json& barrier, const std::string& barrierPath) {
    const auto state = barrier.find("stateDirectory");
    if (state == barrier.end() || !state->is_string()) return false;
    const auto& directory = state->get_ref<const std::string&>();
    return isPrivateDirectory(directory) && barrierFolderOf(directory) == folderOf(barrierPath);
}

// The process is alive and exactly the barrier's "node" record.
std::optional<proc::ProcessSnapshot> recordedNode(const ProcessJudge& judge, const Json& barrier, pid_t pid) {
    auto node = judge.info(pid);
    const auto record = barrier.find("node");
    if (!node || record == barrier.end() || !isExactProcess(*record, node->identity)) return std::nullopt;
    return node;
}

// The issuing node: the recorded node, and signed as node.
bool isIssuingNode(const ProcessJudge& judge, const Json& barrier, pid_t pid) {
    const auto node = recordedNode(judge, barrier, pid);
    return node && judge.signedAsNode(node->identity);
}

// The runner was adopted: its parent is process 1, or, where orphans go to the nearest
// subreaper, its parent is not the barrier's node and that node is gone.
bool adopted(const ProcessJudge& judge, const Json& barrier, const proc::ProcessSnapshot& runner) {
    if (runner.parent == 1) return true;
    const auto record = barrier.find("node");
    if (record == barrier.end()) return false;
    const auto node = pidOf(*record);
    if (!node || runner.parent == *node) return false;
    const auto alive = judge.info(*node);
    return !alive || !isExactProcess(*record, alive->identity);
}

std::string upperCaseUuid() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::string();
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Creates the temporary file exclusively, writes and flushes it, renames it over the barrier
// and flushes the folder. The temporary name is gone afterwards whatever happened.
bool replaceBarrier(const std::string& barrier, const std::string& bytes) {
    const std::string uuid = upperCaseUuid();
    if (uuid.empty()) return false;
    const std::string temporary = barrier + ".release-" + uuid;
    bool ok = false;
    {
        UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
        if (fd && writeAll(fd.get(), bytes) && ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0) {
            ok = ::rename(temporary.c_str(), barrier.c_str()) == 0;
        }
    }
    ::unlink(temporary.c_str());  // after a successful rename this finds nothing
    if (!ok) return false;
    UniqueFd folder(::open(parentFolder(barrier).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder && ::fsync(folder.get()) == 0;
}

// A stop request counts while it belongs to this barrier's handoff: not older than the barrier
// and not older than the handoff window. The signal follows its creation at once, so a node that
// still runs after that window was never stopped; the request is left over from a run that
// ended before it signalled, and it must not keep admission frozen.
enum class StopRequest { absent, pending, stale, unreadable };

StopRequest stopRequestOf(const std::string& path, const Json& barrier, double nowMs) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? StopRequest::absent : StopRequest::unreadable;
    const double writtenMs =
        static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
    const auto issued = barrier.find("issuedAtMs");
    const bool issuedKnown = issued != barrier.end() && issued->is_number() && std::isfinite(issued->get<double>());
    // File times have a coarser clock than the one that issued the barrier; a second of slack.
    if (issuedKnown && writtenMs + 1000.0 < issued->get<double>()) return StopRequest::stale;
    if (nowMs - writtenMs > kFenceMs) return StopRequest::stale;
    return StopRequest::pending;
}

}  // namespace

Result<VerifiedJob, Refusal> verifyCheckpoint(const ProcessJudge& judge, const RunnerContract& contract,
                                              const CheckpointQuestion& question, double nowMs) {
    const auto bytes = privateBytes(question.barrier);
    if (!bytes) return refuse(Reason::handoffInvalid);
    auto parsed = parseBarrier(*bytes, ::getuid());
    if (!parsed) return refuse(parsed.error());
    const Json barrier = std::move(parsed.value());

    if (!scopeHolds(barrier, question.barrier)) return refuse(Reason::handoffScopeUnverified);
    const std::string stateDirectory = barrier["stateDirectory"].get<std::string>();
    const std::string runtimeRoot = barrier["runtimeRoot"].get<std::string>();

    if (!question.adopt) {
        const auto issued = barrier.find("issuedAtMs");
        if (issued == barrier.end() || !issued->is_number()) return refuse(Reason::handoffInvalid);
        const double age = nowMs - issued->get<double>();
        const auto frozen = barrier.find("admissionFrozen");
        if (!std::isfinite(issued->get<double>()) || !(age >= 0 && age <= kFenceMs) ||
            !recordedNode(judge, barrier, question.node) || !samePath(runtimeRoot, question.runtimeRoot) ||
            frozen == barrier.end() || !frozen->is_boolean() || !frozen->get<bool>()) {
            return refuse(Reason::handoffFenceUnverified);
        }
    }

    auto selected = selectJobEntry(barrier, question.jobId);
    if (!selected) return refuse(selected.error());
    const Json entry = std::move(selected.value());

    const std::string jobDirectory = stateDirectory + "/computer-jobs-v1/" + question.jobId;
    const auto requestBytes = privateBytes(jobDirectory + "/request.json");
    std::optional<Json> request;
    if (requestBytes) {
        try {
            request = json::parse(*requestBytes);
        } catch (const json::JsonError&) {}
    }
    const auto scope = scopeFolder(request ? &*request : nullptr);
    if (!scope) return refuse(scope.error());
    const std::string language = entry["language"].get<std::string>();
    const auto taskName = taskFileName(language);
    if (!taskName) return refuse(Reason::handoffSourceChanged);
    const std::string taskDirectory =
        entry["workspace"].get<std::string>() + "/" + scope.value() + "/jobs/" + question.jobId;
    const auto taskBytes = privateBytes(taskDirectory + "/" + *taskName);
    if (!sourceMatches(entry, question.jobId, requestBytes, taskBytes)) return refuse(Reason::handoffSourceChanged);

    JobProcessQuestion processes;
    processes.runner = pidOf(entry["runner"]).value_or(0);
    processes.parent = question.adopt ? 0 : question.node;
    processes.runtimeRoot = runtimeRoot;
    processes.jobDirectory = jobDirectory;
    processes.taskDirectory = taskDirectory;
    processes.language = language;
    auto verified = verifyJobProcess(judge, contract, processes);
    if (!verified) return verified;

    if (question.adopt && !adopted(judge, barrier, verified->runner)) {
        return refuse(Reason::handoffParentStillRunning);
    }
    if (!isExactProcess(entry["runner"], verified->runner.identity) ||
        !isExactProcess(entry["task"], verified->task.identity)) {
        return refuse(Reason::handoffProcessChanged);
    }
    return verified;
}

Result<ReleaseOutcome, Refusal> releaseBarrier(const ProcessJudge& judge, const std::string& barrierPath,
                                               double nowMs) {
    const std::string lockPath = barrierPath + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st{};
    if (!lock || ::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0 || st.st_nlink != 1) {
        return refuse(Reason::handoffBarrierUnverified);
    }
    if (!tryLockExclusive(lock.get())) return refuse(Reason::handoffVerificationInProgress);

    const auto bytes = privateBytes(barrierPath);
    if (!bytes) return refuse(Reason::handoffReleaseUnverified);
    auto parsed = parseBarrier(*bytes, ::getuid());
    if (!parsed) return refuse(Reason::handoffReleaseUnverified);
    Json barrier = std::move(parsed.value());
    if (!scopeHolds(barrier, barrierPath) || !isIssuingNode(judge, barrier, ::getppid())) {
        return refuse(Reason::handoffReleaseUnverified);
    }

    const std::string stopPath = barrierPath + ".stop";
    switch (stopRequestOf(stopPath, barrier, nowMs)) {
    case StopRequest::pending: return ReleaseOutcome::stopPending;
    case StopRequest::unreadable: return refuse(Reason::handoffReleaseUnverified);
    case StopRequest::stale:
        // We hold the lock exclusively, so no stop is being written right now.
        if (::unlink(stopPath.c_str()) != 0 && errno != ENOENT) return refuse(Reason::handoffReleaseUnverified);
        break;
    case StopRequest::absent: break;
    }

    barrier["admissionFrozen"] = false;
    barrier["phase"] = "released";
    std::string text;
    try {
        text = json::dump(barrier);
    } catch (const json::JsonError&) {
        return refuse(Reason::handoffReleaseUnverified);
    }
    if (!replaceBarrier(barrierPath, text)) return refuse(Reason::handoffReleaseUnverified);
    return ReleaseOutcome::released;
}

}  // namespace vessik::jobsentry
