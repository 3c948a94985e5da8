#include "common/ChildRunGroup.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cstdint>

namespace vessik {

ChildRunGroup::Member::Member(std::shared_ptr<ChildRunGroup> group) : m_group(std::move(group)) {
    if (!m_group) return;
    const std::lock_guard lock(m_group->m_lock);
    ++m_group->m_running;
}

ChildRunGroup::Member::~Member() {
    if (!m_group) return;
    const std::lock_guard lock(m_group->m_lock);
    if (--m_group->m_running == 0) m_group->m_idle.notify_all();
}

ChildRunGroup::ChildRunGroup() : m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool ChildRunGroup::endAll(std::chrono::milliseconds limit) {
    const uint64_t one = 1;
    if (m_cancel) {
        // Once written the counter stays readable; a second write changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(m_cancel.get(), &one, sizeof one);
    }
    std::unique_lock lock(m_lock);
    return m_idle.wait_for(lock, limit, [this] { return m_running == 0; });
}

bool ChildRunGroup::ended() const {
    struct pollfd entry{m_cancel.get(), POLLIN, 0};
    return m_cancel && ::poll(&entry, 1, 0) == 1;
}

}  // namespace vessik
