#pragma once

#include <cstdint>

namespace vessik {

// The companion model's random draws (the random-transfer delay, the random candidate); tests
// hand in their own.
class ConnectorQuibRandom {
public:
    virtual ~ConnectorQuibRandom() = default;
    // Uniform over [low, high], both ends included; low <= high.
    virtual int64_t uniform(int64_t low, int64_t high) const;
};

}  // namespace vessik
