#include "common/Pidfd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace vessik {

UniqueFd pidfdOpen(pid_t pid) {
    // The kernel always sets close-on-exec on a pidfd.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0u);
    return UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

std::error_code pidfdSendSignal(int pidfd, int signal) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u) != 0) return {errno, std::generic_category()};
    return {};
}

bool pidfdWaitExit(int pidfd, std::chrono::milliseconds timeout) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds(0));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd entry{pidfd, POLLIN, 0};
        const auto wait = std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max());
        const int ready = ::poll(&entry, 1, static_cast<int>(wait));
        if (ready > 0) {
            if (entry.revents & POLLIN) return true;
            errno = EBADF;
            return false;
        }
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace vessik
