#include "platform/background/DelayedTasks.h"

#include <QTimer>

namespace vessik {

namespace {

class TimerTask final : public DelayedTasks::Pending {
public:
    TimerTask(std::chrono::milliseconds delay, std::function<void()> task) : m_timer(new QTimer) {
        m_timer->setSingleShot(true);
        // Long waits (the updater's poll) need no precision and should not wake the machine early.
        m_timer->setTimerType(delay > std::chrono::minutes(1) ? Qt::VeryCoarseTimer : Qt::PreciseTimer);
        QObject::connect(m_timer, &QTimer::timeout, m_timer, std::move(task));
        m_timer->start(delay);
    }
    // The task may drop its own handle while it runs: the timer goes later, not from inside
    // its own signal.
    ~TimerTask() override {
        m_timer->stop();
        m_timer->deleteLater();
    }
    TimerTask(const TimerTask&) = delete;
    TimerTask& operator=(const TimerTask&) = delete;

private:
    QTimer* m_timer;
};

class EventLoopTimers final : public DelayedTasks {
public:
    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> task) override {
        return std::make_unique<TimerTask>(delay, std::move(task));
    }
};

}  // namespace

std::shared_ptr<DelayedTasks> DelayedTasks::eventLoopTimers() { return std::make_shared<EventLoopTimers>(); }

}  // namespace vessik
