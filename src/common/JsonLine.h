#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/WriteAll.h"

namespace vessik {

// One JSON object on one line, keys in the order they are added, no spaces. Strings are
// escaped the way the process helpers print them: a backslash before '"' and '\', bytes 0 to
// 31 as \u00xx with lower-case hex, every other byte unchanged.
class JsonLine {
public:
    JsonLine& add(std::string_view key, std::string_view value);
    JsonLine& add(std::string_view key, const char* value) { return add(key, std::string_view(value)); }
    JsonLine& add(std::string_view key, bool value);
    JsonLine& add(std::string_view key, int value) { return add(key, static_cast<int64_t>(value)); }
    JsonLine& add(std::string_view key, int64_t value);
    JsonLine& add(std::string_view key, uint64_t value);
    JsonLine& addNull(std::string_view key);
    // Already-encoded JSON (a nested JsonLine's text, an array built by the caller).
    JsonLine& addRaw(std::string_view key, std::string_view json);

    // The object text without a line feed.
    std::string text() const;

    // Already-encoded values (JsonLine texts among them) as one array, in order, no spaces.
    static std::string array(const std::vector<std::string>& values);

    static std::string escape(std::string_view value);
    static std::string quote(std::string_view value) { return '"' + escape(value) + '"'; }

private:
    void key(std::string_view name);
    std::string m_body;
};

// Writes the text and a line feed completely (retrying short writes and EINTR). False on error.
bool writeLine(int fd, std::string_view text);

}  // namespace vessik
