#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Cancellable delayed tasks, such as the supervisor's restarts and re-checks. A task runs on the main
// thread after its delay unless its handle was dropped first; tests hand in their own clock.
namespace vessik {

class DelayedTasks {
public:
    // Dropping the handle cancels the task; a task that already ran ignores the drop.
    class Pending {
    public:
        virtual ~Pending() = default;
    };

    virtual ~DelayedTasks() = default;
    virtual std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> task) = 0;

    // Single-shot timers of the calling thread's event loop (monotonic clock); a delay over a
    // minute is kept to the second.
    static std::shared_ptr<DelayedTasks> eventLoopTimers();
};

}  // namespace vessik
