#include "common/SlashEscapedJson.h"

namespace vessik::json {

std::string dumpEscapingSlashes(const Json& value) {
    const std::string plain = dump(value);
    std::string out;
    out.reserve(plain.size());
    for (const char c : plain) {
        if (c == '/') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace vessik::json
