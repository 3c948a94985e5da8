#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "common/UniqueFd.h"

// Child runs that must end together, for example when the application quits while a script
// still runs: each run passes `cancelFd()` to runChild, and `endAll` makes every run still going
// end its process group as its watchdog would, then waits for them.
namespace vessik {

class ChildRunGroup {
public:
    // Held by a run for as long as it may still have a child.
    class Member {
    public:
        explicit Member(std::shared_ptr<ChildRunGroup> group);
        ~Member();
        Member(Member&&) = default;
        Member& operator=(Member&&) = delete;
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        int cancelFd() const { return m_group ? m_group->cancelFd() : -1; }

    private:
        std::shared_ptr<ChildRunGroup> m_group;
    };

    ChildRunGroup();
    int cancelFd() const { return m_cancel.get(); }
    // From now on every run of the group, present and future, ends at once. True when all had
    // ended within `limit`.
    bool endAll(std::chrono::milliseconds limit);
    bool ended() const;

private:
    UniqueFd m_cancel;  // an eventfd, readable once fired
    mutable std::mutex m_lock;
    std::condition_variable m_idle;
    int m_running = 0;
};

}  // namespace vessik
