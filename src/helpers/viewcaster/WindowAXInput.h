#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "common/StrictJson.h"

namespace vessik {

// The window accessibility sharing's standard input: one JSON object per line. Bytes are
// appended as they are read; more than 16,384 pending bytes, or a line that is not a JSON
// object (an empty line included), ends the input for good.
class WindowAXInput {
public:
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::size_t kMaxPending = 16384;

    struct Result {
        std::vector<json::Json> commands;  // the complete lines before the end, in order
        bool end = false;                  // the process must end now
    };

    Result feed(std::span<const char> bytes);

private:
    std::string m_pending;
    bool m_ended = false;
};

}  // namespace vessik
