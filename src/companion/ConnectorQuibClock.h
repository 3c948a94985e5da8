#pragma once

#include <chrono>
#include <cstdint>

namespace vessik {

// The companion model's two clocks; tests hand in their own.
class ConnectorQuibClock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~ConnectorQuibClock() = default;
    virtual Instant monotonic() const { return std::chrono::steady_clock::now(); }
    virtual std::chrono::system_clock::time_point wall() const { return std::chrono::system_clock::now(); }
    int64_t wallMs() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wall().time_since_epoch()).count();
    }
};

}  // namespace vessik
