#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/proc/ProcFs.h"

namespace vessik::agentpeek {

struct OfficialReading {
    proc::ProcessIdentity identity;
    uid_t effectiveUid = 0;
};

// The process is the agent application of the same user, running from `executablePath`
// (compared by real path) and validly signed, not ad hoc, with the agent's identifier and the
// vendor's team. nullopt on any failure.
std::optional<OfficialReading> officialProcess(const proc::ProcFs& procfs, pid_t pid,
                                               const std::string& executablePath);

}  // namespace vessik::agentpeek
