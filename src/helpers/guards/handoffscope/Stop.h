#pragma once

#include "helpers/guards/handoffscope/Inspection.h"
#include "helpers/guards/handoffscope/Request.h"

namespace vessik::handoffscope {

// Stops the inspected runtime as the request asks, after re-reading every identity it acts on.
// False when the stop is refused or does not complete (exit 75; nothing printed).
bool stopRuntime(const proc::ProcFs& procfs, const Request& request, const Inspection& inspection,
                 const LockFile& lock);

}  // namespace vessik::handoffscope
