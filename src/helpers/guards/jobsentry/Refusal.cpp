/*
 * Gives each refusal reason the fixed text it is reported under. Codes starting with COMPUTER_JOB_
 * cover the job and its handoff, while unverified, absent and changed carry the JOBSENTRY_ prefix.
 */
#include "helpers/guards/jobsentry/Refusal.h"

namespace vessik::jobsentry {

// The views point at string literals, so they stay valid for the whole run and need no copy.
std::string_view reasonCode(Reason reason) {
    // There is no default case, which lets compilers that check enum switches warn when a new
    // Reason has no code.
    switch (reason) {
    // refuseUsage uses this reason as well, so the exit status, 64 instead of 75, is what tells a
    // usage refusal apart.
    case Reason::unverified: return "JOBSENTRY_UNVERIFIED";
    case Reason::directoryUnverified: return "COMPUTER_JOB_DIRECTORY_UNVERIFIED";
    case Reason::absent: return "JOBSENTRY_ABSENT";
    case Reason::runnerIdentityUnverified: return "COMPUTER_JOB_RUNNER_IDENTITY_UNVERIFIED";
    case Reason::runnerArgumentsUnverified: return "COMPUTER_JOB_RUNNER_ARGUMENTS_UNVERIFIED";
    case Reason::runnerContractUnverified: return "COMPUTER_JOB_RUNNER_CONTRACT_UNVERIFIED";
    case Reason::runnerDependsOnParentIO: return "COMPUTER_JOB_RUNNER_DEPENDS_ON_PARENT_IO";
    case Reason::childrenUnverified: return "COMPUTER_JOB_CHILDREN_UNVERIFIED";
    case Reason::taskNotDetached: return "COMPUTER_JOB_TASK_NOT_DETACHED";
    case Reason::taskArgumentsUnverified: return "COMPUTER_JOB_TASK_ARGUMENTS_UNVERIFIED";
    case Reason::taskDirectoryChanged: return "COMPUTER_JOB_TASK_DIRECTORY_CHANGED";
    case Reason::taskIOUnverified: return "COMPUTER_JOB_TASK_IO_UNVERIFIED";
    case Reason::changed: return "JOBSENTRY_CHANGED";
    case Reason::handoffInvalid: return "COMPUTER_JOB_HANDOFF_INVALID";
    case Reason::handoffScopeUnverified: return "COMPUTER_JOB_HANDOFF_SCOPE_UNVERIFIED";
    case Reason::handoffFenceUnverified: return "COMPUTER_JOB_HANDOFF_FENCE_UNVERIFIED";
    case Reason::handoffConflict: return "COMPUTER_JOB_HANDOFF_CONFLICT";
    case Reason::handoffSourceChanged: return "COMPUTER_JOB_HANDOFF_SOURCE_CHANGED";
    case Reason::handoffProcessChanged: return "COMPUTER_JOB_HANDOFF_PROCESS_CHANGED";
    case Reason::handoffParentStillRunning: return "COMPUTER_JOB_HANDOFF_PARENT_STILL_RUNNING";
    case Reason::handoffBarrierUnverified: return "COMPUTER_JOB_HANDOFF_BARRIER_UNVERIFIED";
    case Reason::handoffVerificationInProgress: return "COMPUTER_JOB_HANDOFF_VERIFICATION_IN_PROGRESS";
    case Reason::handoffReleaseUnverified: return "COMPUTER_JOB_HANDOFF_RELEASE_UNVERIFIED";
    }
    // Reached only by a value outside the enumerators, which then reads as the general refusal.
    return "JOBSENTRY_UNVERIFIED";
}

}  // namespace vessik::jobsentry
