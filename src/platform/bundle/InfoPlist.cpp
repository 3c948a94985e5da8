/*
 * Parses property list bytes with libplist and reads strings from the top-level dictionary. A
 * missing key, another type or unusable input gives nullopt.
 */
#include "platform/bundle/InfoPlist.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include <plist/plist.h>

namespace vessik {

std::optional<InfoPlist> InfoPlist::parse(std::string_view bytes) {
    // The length is passed on as 32 bits; a larger one would be cut by the cast.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
    if (!root) return std::nullopt;
    // The deleter frees the whole tree when the last shared owner goes.
    return InfoPlist(std::shared_ptr<void>(root, &plist_free));
}

std::optional<std::string> InfoPlist::string(std::string_view key) const {
    const plist_t root = m_root.get();
    if (plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
    const plist_t item = plist_dict_get_item(root, std::string(key).c_str());
    if (!item || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
    // Read in place: libplist's copying getter aborts on a string that holds a NUL byte.
    uint64_t length = 0;
    const char* value = plist_get_string_ptr(item, &length);
    if (!value || length > std::numeric_limits<std::size_t>::max()) return std::nullopt;
    const auto size = static_cast<std::size_t>(length);
    // Four bytes "ab", NUL, "c" are refused whole, not shortened to "ab".
    if (std::memchr(value, '\0', size) != nullptr) return std::nullopt;
    return std::string(value, size);
}

}  // namespace vessik
