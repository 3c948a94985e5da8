// Strict JSON reading: any text either fails with JsonError or gives a value that writes back
// out and reads again as the same value.
#include "FuzzCheck.h"
#include "common/StrictJson.h"

using namespace vessik;

namespace {

// The typed readers on every value of the tree: each either answers or throws JsonError.
void readAll(const json::Json& value) {
    auto attempt = [&](auto read) {
        try {
            read();
        } catch (const json::JsonError&) {}
    };
    attempt([&] { (void)json::asNumber(value, "value"); });
    attempt([&] { (void)json::asInt64(value, "value"); });
    attempt([&] { (void)json::asUInt64(value, "value"); });
    attempt([&] { (void)json::asInteger<int32_t>(value, "value"); });
    attempt([&] { (void)json::asInteger<uint16_t>(value, "value"); });
    attempt([&] { (void)json::asBool(value, "value"); });
    attempt([&] { (void)json::asString(value, "value"); });
    if (value.is_object()) {
        for (const auto& [key, child] : value.items()) {
            attempt([&] { (void)json::requireString(value, key); });
            attempt([&] { (void)json::optionalInteger<int64_t>(value, key); });
            attempt([&] { (void)json::optionalNumber(value, key); });
            readAll(child);
        }
    } else if (value.is_array()) {
        for (const auto& child : value) readAll(child);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    json::Json value;
    try {
        value = json::parse(text);
    } catch (const json::JsonError&) {
        return 0;
    }
    readAll(value);

    // A parsed value holds only valid UTF-8 and finite numbers, so it always writes.
    const std::string written = json::dump(value);
    const json::Json again = json::parse(written);
    fuzz::require(again == value, "a written value reads back equal");
    fuzz::require(json::dump(again) == written, "writing is stable");
    const std::string ordered = json::dump(json::OrderedJson::parse(written));
    fuzz::require(json::parse(ordered) == value, "the ordered writer keeps the value");
    return 0;
}
