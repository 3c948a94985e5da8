#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "helpers/tools/linkscout/NetworkView.h"

namespace vessik::linkscout {

enum class DumpProgress { more, done, failed };

// Reads one buffer of rtnetlink route messages and adds the unicast default routes of the main
// table (IPv4 and IPv6, multipath next hops included) to `routes`.
DumpProgress parseRouteMessages(const uint8_t* bytes, std::size_t length, uint32_t sequence,
                                std::vector<DefaultRoute>& routes);

// Dumps the kernel's routes; nothing when the dump fails or is not complete by `deadlineMs`
// (a CLOCK_MONOTONIC time in milliseconds).
std::optional<std::vector<DefaultRoute>> dumpDefaultRoutes(int64_t deadlineMs);

int64_t monotonicMs();

}  // namespace vessik::linkscout
