// The JSON-line writer: whatever keys and values it is given, its line reads back as a JSON
// object with exactly those members. Bytes from 0x80 up pass through unchanged by design, so
// for text that is not UTF-8 the check runs on a copy where each such byte is replaced by 'A'
// (the writer never produces one itself, so the replacement commutes with writing).
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "common/JsonLine.h"
#include "common/StrictJson.h"
#include "common/Unicode.h"

using namespace vessik;

namespace {

std::string asciiText(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) >= 0x80) c = 'A';
    return out;
}

json::Json asciiOnly(const json::Json& value) {
    if (value.is_string()) return asciiText(value.get_ref<const std::string&>());
    if (value.is_object()) {
        json::Json out = json::Json::object();
        for (const auto& [key, child] : value.items()) out[asciiText(key)] = asciiOnly(child);
        return out;
    }
    return value;
}

struct Built {
    JsonLine line;
    json::Json expected = json::Json::object();
    bool utf8 = true;
};

void build(FuzzedDataProvider& input, Built& built, int depth) {
    const std::size_t members = input.ConsumeIntegralInRange<std::size_t>(0, 8);
    for (std::size_t i = 0; i < members && input.remaining_bytes() > 0; ++i) {
        // The index in front keeps keys distinct whatever the fuzzer chooses.
        const std::string key = std::to_string(i) + ":" + input.ConsumeRandomLengthString(32);
        built.utf8 = built.utf8 && unicode::isValidUtf8(key);
        switch (input.ConsumeIntegralInRange<int>(0, 6)) {
        case 0: {
            const std::string value = input.ConsumeRandomLengthString(64);
            built.utf8 = built.utf8 && unicode::isValidUtf8(value);
            built.line.add(key, value);
            built.expected[key] = value;
            break;
        }
        case 1: {
            const bool value = input.ConsumeBool();
            built.line.add(key, value);
            built.expected[key] = value;
            break;
        }
        case 2: {
            const auto value = input.ConsumeIntegral<int64_t>();
            built.line.add(key, value);
            built.expected[key] = value;
            break;
        }
        case 3: {
            const auto value = input.ConsumeIntegral<uint64_t>();
            built.line.add(key, value);
            built.expected[key] = value;
            break;
        }
        case 4: {
            const int value = input.ConsumeIntegral<int>();
            built.line.add(key, value);
            built.expected[key] = value;
            break;
        }
        case 5:
            built.line.addNull(key);
            built.expected[key] = nullptr;
            break;
        default: {
            if (depth >= 4) break;
            Built nested;
            build(input, nested, depth + 1);
            built.utf8 = built.utf8 && nested.utf8;
            built.line.addRaw(key, nested.line.text());
            built.expected[key] = nested.expected;
            break;
        }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    Built built;
    build(input, built, 0);
    const std::string text = built.line.text();
    fuzz::require(text.find('\n') == std::string::npos, "one line");

    json::Json read;
    try {
        read = json::parseObject(asciiText(text));
    } catch (const json::JsonError&) {
        fuzz::broken("the line is a JSON object");
    }
    fuzz::require(read == asciiOnly(built.expected), "the object holds exactly what was added");
    if (built.utf8) {
        try {
            fuzz::require(json::parseObject(text) == built.expected, "UTF-8 input reads back unchanged");
        } catch (const json::JsonError&) {
            fuzz::broken("a line of UTF-8 input is strict JSON");
        }
    }
    return 0;
}
