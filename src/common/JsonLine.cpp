#include "common/JsonLine.h"

#include "common/WriteAll.h"

namespace vessik {

JsonLine& JsonLine::add(std::string_view name, std::string_view value) {
    key(name);
    m_body += quote(value);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, bool value) {
    key(name);
    m_body += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, int64_t value) {
    key(name);
    m_body += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::add(std::string_view name, uint64_t value) {
    key(name);
    m_body += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::addNull(std::string_view name) {
    key(name);
    m_body += "null";
    return *this;
}

JsonLine& JsonLine::addRaw(std::string_view name, std::string_view json) {
    key(name);
    m_body += json;
    return *this;
}

std::string JsonLine::text() const { return '{' + m_body + '}'; }

std::string JsonLine::array(const std::vector<std::string>& values) {
    std::string out = "[";
    for (const auto& value : values) {
        if (out.size() > 1) out += ',';
        out += value;
    }
    return out + ']';
}

std::string JsonLine::escape(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
    return out;
}

void JsonLine::key(std::string_view name) {
    if (!m_body.empty()) m_body += ',';
    m_body += quote(name);
    m_body += ':';
}

bool writeLine(int fd, std::string_view text) {
    // One buffer, so that the line and its line feed are not split by our own writes.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line += '\n';
    return writeAll(fd, line);
}

}  // namespace vessik
