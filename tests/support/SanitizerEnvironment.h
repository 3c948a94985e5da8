#pragma once

#include <cstdlib>
#include <string>
#include <vector>

// The sanitizers' settings of this test process (scripts/test-session sets them), as "NAME=value",
// for a started program whose whole environment the test writes. A sanitized build started without
// them knows neither the suppressions of third-party reports nor that UBSan is to stop at once.
namespace vessik::test {

inline std::vector<std::string> sanitizerEnvironment() {
    std::vector<std::string> settings;
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) settings.push_back(std::string(name) + "=" + value);
    }
    return settings;
}

}  // namespace vessik::test
