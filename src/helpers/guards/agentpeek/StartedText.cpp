#include "helpers/guards/agentpeek/StartedText.h"

#include <cstdio>

namespace vessik::agentpeek {

std::string startedText(int64_t seconds, int32_t microseconds) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, "%06d", static_cast<int>(microseconds));
    return std::to_string(seconds) + "." + fraction;
}

}  // namespace vessik::agentpeek
