#include "supervision/SupervisorFixture.h"

#include <QEventLoop>
#include <thread>

namespace vessik::test {

namespace {

class Handle final : public DelayedTasks::Pending {
public:
    explicit Handle(std::shared_ptr<bool> live) : m_live(std::move(live)) {}
    ~Handle() override { *m_live = false; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

private:
    std::shared_ptr<bool> m_live;
};

}  // namespace

std::unique_ptr<DelayedTasks::Pending> FakeDelays::after(std::chrono::milliseconds delay, std::function<void()> task) {
    auto live = std::make_shared<bool>(true);
    m_entries.push_back({delay, std::move(task), live});
    return std::make_unique<Handle>(live);
}

std::vector<std::chrono::milliseconds> FakeDelays::pending() const {
    std::vector<std::chrono::milliseconds> delays;
    for (const auto& entry : m_entries)
        if (*entry.live) delays.push_back(entry.delay);
    return delays;
}

bool FakeDelays::fireNewest() {
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        if (!*it->live) continue;
        // The task may schedule new ones; run a copy, the list can move underneath.
        auto task = it->task;
        auto live = it->live;
        task();
        *live = false;
        return true;
    }
    return false;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ensureApplication() {
    static int argc = 1;
    static char name[] = "supervisor_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

}  // namespace vessik::test
