#pragma once

#include <string>

#include "helpers/guards/handoffscope/Inspection.h"

namespace vessik::handoffscope {

// Has jobsentry, beside this program, verify one job runner against the barrier. jobsentry's
// file is copied into a sealed memory file, that copy is checked against the component
// requirement, and the checked bytes are what runs, so the file cannot be swapped in between.
// True only for exit status 0 with the runner afterwards unchanged and still the node's child.
bool verifyJob(const proc::ProcFs& procfs, const std::string& barrier, const Inspection& inspection,
               const JobCandidate& candidate);

}  // namespace vessik::handoffscope
