#pragma once

#include <sys/types.h>

#include <string>

#include "common/Result.h"
#include "helpers/guards/jobsentry/JobProcess.h"
#include "helpers/guards/jobsentry/Refusal.h"

// The handoff barrier's three uses: verifying a job still under its old runtime, verifying an
// orphaned job before it is taken over, and releasing a barrier whose stop did not happen.
namespace vessik::jobsentry {

struct CheckpointQuestion {
    std::string barrier;
    std::string jobId;
    bool adopt = false;
    // Verification only:
    pid_t node = 0;
    std::string runtimeRoot;
};

Result<VerifiedJob, Refusal> verifyCheckpoint(const ProcessJudge& judge, const RunnerContract& contract,
                                              const CheckpointQuestion& question, double nowMs);

enum class ReleaseOutcome { released, stopPending };

// Under the barrier's lock, taken exclusively without waiting, and only for the issuing node,
// which must be our parent.
Result<ReleaseOutcome, Refusal> releaseBarrier(const ProcessJudge& judge, const std::string& barrier, double nowMs);

}  // namespace vessik::jobsentry
