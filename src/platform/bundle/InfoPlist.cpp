#include "platform/bundle/InfoPlist.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

#include <plist/plist.h>

namespace vessik {

std::optional<InfoPlist> InfoPlist::parse(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    const std::unique_ptr<void, decltype(&plist_free)> owner(root, &plist_free);
    if (!root) return std::nullopt;
    InfoPlist info;
    if (plist_get_node_type(root) != PLIST_DICT) return info;
    plist_dict_iter iterator = nullptr;
    plist_dict_new_iter(root, &iterator);
    const std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
    for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(root, iterator, &key, &item);
        if (!key) break;
        const std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
        if (!item || plist_get_node_type(item) != PLIST_STRING) continue;
        char* value = nullptr;
        plist_get_string_val(item, &value);
        if (!value) continue;
        const std::unique_ptr<char, decltype(&std::free)> valueOwner(value, &std::free);
        info.m_strings.emplace(key, value);
    }
    return info;
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    const auto found = m_strings.find(key);
    if (found == m_strings.end()) return std::nullopt;
    return found->second;
}

}  // namespace vessik
