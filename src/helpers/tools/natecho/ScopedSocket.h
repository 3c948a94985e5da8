#pragma once

#include "common/UniqueFd.h"

namespace vessik::natecho {

// Scopes the socket to one interface by index (by name on kernels without index binding) and
// reads the binding back; false when either step fails or the kernel reports another interface.
bool bindToInterface(const UniqueFd& socket, unsigned index, const char* name);

}  // namespace vessik::natecho
