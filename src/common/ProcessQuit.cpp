#include "common/ProcessQuit.h"

#include <atomic>

namespace vessik {
namespace {

std::atomic<bool> g_quitting{false};

}  // namespace

void markProcessQuitting() noexcept { g_quitting.store(true, std::memory_order_relaxed); }

bool processQuitting() noexcept { return g_quitting.load(std::memory_order_relaxed); }

void abandonIfQuitting() {
    if (processQuitting()) throw WorkAbandoned();
}

}  // namespace vessik
