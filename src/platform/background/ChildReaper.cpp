#include "platform/background/ChildReaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "common/Pidfd.h"
#include "common/UniqueFd.h"
#include "platform/background/BackgroundLog.h"

namespace vessik {

namespace {

// Children without a pidfd (an old kernel) are looked at this often.
constexpr int kPollMilliseconds = 250;

// True once `pid`'s status is collected, here or by someone else.
bool reapedNow(pid_t pid) {
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? info.si_pid == pid : errno == ECHILD;
}

class Reaper {
public:
    void add(pid_t pid) {
        UniqueFd pidfd = pidfdOpen(pid);
        {
            const std::lock_guard lock(m_lock);
            m_children.push_back({pid, std::move(pidfd)});
            startOnce();
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }

private:
    struct Child {
        pid_t pid;
        UniqueFd pidfd;  // invalid without pidfd support
    };

    void startOnce() {
        if (m_started) return;
        try {
            std::thread([this] { run(); }).detach();
            m_started = true;
        } catch (const std::system_error& error) {
            // Tried again with the next child; until then the children wait as zombies.
            qCWarning(lcBackground) << "no reaper thread for detached children:" << error.what();
        }
    }

    void run() {
        for (;;) {
            std::vector<pollfd> watched{{m_wake.get(), POLLIN, 0}};
            bool polling = !m_wake;  // without the wake-up, new children are found by looking
            {
                const std::lock_guard lock(m_lock);
                for (const Child& child : m_children) {
                    if (child.pidfd) watched.push_back({child.pidfd.get(), POLLIN, 0});
                    else polling = true;
                }
            }
            if (::poll(watched.data(), watched.size(), polling ? kPollMilliseconds : -1) < 0 && errno != EINTR)
                qCWarning(lcBackground) << "the reaper's wait failed:" << std::strerror(errno);
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t drained = ::read(m_wake.get(), &count, sizeof count);
            const std::lock_guard lock(m_lock);
            std::erase_if(m_children, [](const Child& child) { return reapedNow(child.pid); });
        }
    }

    std::mutex m_lock;
    std::vector<Child> m_children;
    bool m_started = false;
    UniqueFd m_wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
};

// Never destroyed: the thread may still wait in poll() while the process exits.
Reaper& reaper() {
    static Reaper* const instance = new Reaper;
    return *instance;
}

}  // namespace

void reapWhenEnded(pid_t pid) {
    if (reapedNow(pid)) return;
    reaper().add(pid);
}

}  // namespace vessik
