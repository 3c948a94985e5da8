#pragma once

#include <string_view>

#include "common/Result.h"
#include "common/Sysexits.h"

namespace vessik::jobsentry {

// Why a job, a barrier or a release was not verified. Each value prints as its reason code.
enum class Reason {
    unverified,
    directoryUnverified,
    absent,
    runnerIdentityUnverified,
    runnerArgumentsUnverified,
    runnerContractUnverified,
    runnerDependsOnParentIO,
    childrenUnverified,
    taskNotDetached,
    taskArgumentsUnverified,
    taskDirectoryChanged,
    taskIOUnverified,
    changed,
    handoffInvalid,
    handoffScopeUnverified,
    handoffFenceUnverified,
    handoffConflict,
    handoffSourceChanged,
    handoffProcessChanged,
    handoffParentStillRunning,
    handoffBarrierUnverified,
    handoffVerificationInProgress,
    handoffReleaseUnverified,
};

std::string_view reasonCode(Reason reason);

// A refusal with the exit status it ends the run with: 75, or 64 for a request that cannot be
// judged at all (an unknown task language, an over-long path).
struct Refusal {
    Reason reason = Reason::unverified;
    int exitStatus = kExitTempFail;
};

inline Failure<Refusal> refuse(Reason reason) { return Failure<Refusal>{Refusal{reason, kExitTempFail}}; }
inline Failure<Refusal> refuseUsage() { return Failure<Refusal>{Refusal{Reason::unverified, kExitUsage}}; }

}  // namespace vessik::jobsentry
