#include <gtest/gtest.h>

#include "helpers/viewcaster/WheelSteps.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Clock = WheelSteps::Clock;

TEST(WheelSteps, smallDeltasAddUpPerAxisAndDropOnReversalOrPause) {
    struct Delta {
        long vertical, horizontal;
        Clock::duration after;  // since the previous delta
        WheelSteps::Steps expected;
    };
    const struct {
        const char* name;
        std::vector<Delta> deltas;
    } cases[] = {
        {"one pixel is no step", {{1, 0, 0ms, {0, 0}}}},
        {"a whole step at once", {{55, 0, 0ms, {1, 0}}, {-110, 0, 10ms, {-2, 0}}}},
        {"54 then 1 make one step", {{54, 0, 0ms, {0, 0}}, {1, 0, 10ms, {1, 0}}}},
        {"the remainder carries on", {{80, 0, 0ms, {1, 0}}, {30, 0, 10ms, {1, 0}}}},
        {"axes add up apart", {{30, -30, 0ms, {0, 0}}, {30, -30, 10ms, {1, -1}}}},
        {"a change of direction drops the rest", {{54, 0, 0ms, {0, 0}}, {-1, 0, 10ms, {0, 0}}, {54, 0, 10ms, {0, 0}}}},
        {"a pause drops the rest", {{54, 0, 0ms, {0, 0}}, {1, 0, 500ms, {0, 0}}}},
        {"no delta on one axis keeps its rest", {{50, 0, 0ms, {0, 0}}, {0, 20, 10ms, {0, 0}}, {5, 0, 10ms, {1, 0}}}},
    };
    for (const auto& c : cases) {
        WheelSteps wheel;
        auto now = Clock::time_point{} + 1h;
        int index = 0;
        for (const auto& delta : c.deltas) {
            now += delta.after;
            EXPECT_EQ(wheel.add(delta.vertical, delta.horizontal, now), delta.expected)
                << c.name << ", delta " << index;
            ++index;
        }
    }
}

}  // namespace
}  // namespace vessik
