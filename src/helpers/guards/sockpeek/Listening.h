#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "platform/proc/ProcFs.h"

namespace vessik::sockpeek {

// Whether the process holds a TCP socket listening on the port (any family, any local
// address); nullopt when its descriptors or its socket tables cannot be read.
std::optional<bool> listensOn(const proc::ProcFs& procfs, pid_t pid, uint16_t port);

}  // namespace vessik::sockpeek
