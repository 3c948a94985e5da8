#pragma once

#include <chrono>
#include <cstdint>

#include <qcoro/qcorotask.h>

class QObject;

namespace vessik {

// The companion model's two clocks and its waits; tests hand in their own.
class ConnectorQuibClock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~ConnectorQuibClock() = default;
    virtual Instant monotonic() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    // Resumes after `duration` on the monotonic clock (on the calling thread's event loop), or at
    // once when `owner` is destroyed: a wait left pending when the application quits would keep
    // its frame and timer alive only through each other.
    virtual QCoro::Task<> sleep(std::chrono::milliseconds duration, const QObject& owner) const;
    int64_t wallMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
    }
};

}  // namespace vessik
