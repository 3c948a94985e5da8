// jobsentry: verifies that a detached computer job is exactly the job its handoff barrier
// describes, and releases a barrier whose stop did not happen.
#include <unistd.h>

#include <ctime>

#include "common/JsonLine.h"
#include "common/Sysexits.h"
#include "helpers/guards/jobsentry/Handoff.h"
#include "helpers/guards/jobsentry/JobProcess.h"
#include "helpers/guards/jobsentry/Request.h"

using namespace vessik;
using namespace vessik::jobsentry;

namespace {

double nowMs() {
    struct timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string processRecord(const proc::ProcessIdentity& identity) {
    return JsonLine()
        .add("pid", static_cast<int64_t>(identity.pid))
        .add("startedSec", identity.startSeconds)
        .add("startedUsec", static_cast<int64_t>(identity.startMicroseconds))
        .text();
}

int answer(const Refusal& refusal) {
    writeLine(STDOUT_FILENO, JsonLine().add("state", "unverified").add("reason", reasonCode(refusal.reason)).text());
    return refusal.exitStatus;
}

int answer(const VerifiedJob& job) {
    writeLine(STDOUT_FILENO, JsonLine()
                                 .add("state", "independent")
                                 .add("uid", static_cast<int64_t>(::getuid()))
                                 .addRaw("runner", processRecord(job.runner.identity))
                                 .addRaw("task", processRecord(job.task.identity))
                                 .add("parentIOIndependent", true)
                                 .add("taskIOIndependent", true)
                                 .text());
    return kExitOk;
}

int answer(ReleaseOutcome outcome) {
    const bool released = outcome == ReleaseOutcome::released;
    writeLine(STDOUT_FILENO,
              JsonLine().add("released", released).add("state", released ? "released" : "stop_pending").text());
    return kExitOk;
}

template <class T>
int answer(const Result<T, Refusal>& result) {
    return result ? answer(result.value()) : answer(result.error());
}

}  // namespace

int main(int argc, char** argv) {
    const auto request = Request::parse(argc, argv);
    if (!request) return kExitUsage;  // 64: nothing printed

    const proc::ProcFs procfs;
    const ProcessJudge judge(procfs);
    const auto contract = RunnerContract::ofThisBuild();
    switch (request->mode) {
    case Request::Mode::release: return answer(releaseBarrier(judge, request->barrier, nowMs()));
    case Request::Mode::adopt:
    case Request::Mode::verify: {
        CheckpointQuestion question;
        question.barrier = request->barrier;
        question.jobId = request->jobId;
        question.adopt = request->mode == Request::Mode::adopt;
        question.node = request->node;
        question.runtimeRoot = request->runtimeRoot;
        auto verified = verifyCheckpoint(judge, contract, question, nowMs());
        // The barrier names the runner; the caller names the one it found.
        if (verified && !question.adopt && verified->runner.identity.pid != request->runner) {
            return answer(Refusal{Reason::handoffProcessChanged});
        }
        return answer(verified);
    }
    case Request::Mode::inspect: {
        JobProcessQuestion question;
        question.runner = request->runner;
        question.parent = request->parent;
        question.runtimeRoot = request->runtimeRoot;
        question.jobDirectory = request->jobDirectory;
        question.taskDirectory = request->taskDirectory;
        question.language = request->language;
        return answer(verifyJobProcess(judge, contract, question));
    }
    }
    return kExitUsage;
}
