// An update's or another bundle's Info.plist in any property list format: the reader never
// crashes (a string with a NUL byte among them), and each string it gives is the one libplist
// holds under that key.
#include <memory>
#include <optional>
#include <string>

#include <plist/plist.h>

#include "FuzzCheck.h"
#include "platform/bundle/InfoPlist.h"

using namespace vessik;

namespace {

std::optional<std::string> lookedUp(plist_t root, const char* key) {
    if (!root || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    plist_t item = plist_dict_get_item(root, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (!value) return std::nullopt;
    const std::string text(value, static_cast<std::size_t>(length));
    if (text.find('\0') != std::string::npos) return std::nullopt;
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto info = InfoPlist::parse(input);
    plist_t root = nullptr;
    if (size > 0) plist_from_memory(input.data(), static_cast<uint32_t>(size), &root);
    const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    fuzz::require(info.has_value() == (root != nullptr), "parsed exactly when libplist parses");
    if (!info) return 0;
    for (const char* key : {"CFBundleIdentifier", "CFBundleVersion", "CFBundleExecutable", ""}) {
        fuzz::require(info->string(key) == lookedUp(root, key), "a value is the one under its key");
    }
    return 0;
}
