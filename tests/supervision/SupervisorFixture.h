#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QFuture>

#include "platform/background/DelayedTasks.h"
#include "supervision/ConnectorRuntime.h"

// What the supervisor tests share: an event loop, delays that fire only when the test says so,
// and a way to wait for background work to come back.
namespace vessik::test {

class FakeDelays final : public DelayedTasks {
public:
    struct Entry {
        std::chrono::milliseconds delay;
        std::function<void()> task;
        std::shared_ptr<bool> live;
    };

    std::unique_ptr<Pending> after(std::chrono::milliseconds delay, std::function<void()> task) override;

    // The delays of the tasks that are still pending, oldest first.
    std::vector<std::chrono::milliseconds> pending() const;
    // Runs the newest pending task; false when none is pending.
    bool fireNewest();

private:
    std::vector<Entry> m_entries;
};

// Keeps the event loop turning until `done` holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// What the future gives once the event loop has carried it back; nullopt when the time is up.
template <class T>
std::optional<T> resultOf(QFuture<T> future, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!waitUntil([&] { return future.isFinished(); }, limit)) return std::nullopt;
    return future.result();
}

// One QCoreApplication for the whole test program.
void ensureApplication();

}  // namespace vessik::test
