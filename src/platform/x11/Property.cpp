/*
 * Reads and writes window properties. Each read fetches type, format and bytes in one blocking
 * request, and the word readers then check what came back before decoding it. A missing property,
 * a wrong type and a wrong format all end as an empty list, so callers cannot tell these apart.
 */
#include "platform/x11/Property.h"

#include <algorithm>

#include "platform/x11/WindowProperties.h"
#include "platform/x11/XcbReply.h"

namespace vessik::x11 {

namespace {

// Titles and hints longer than this are cut by the server; no client list is this long.
constexpr std::uint32_t kMaxPropertyWords = 16384;

}  // namespace

std::vector<std::uint32_t> Property::words() const {
    return windowProperties::decodeWords(
        format, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Property> readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name) {
    if (name == XCB_ATOM_NONE) return std::nullopt;
    // The length is counted in 32-bit units: 16384 of them are 65536 bytes. A longer value is cut
    // there without notice. Type ANY makes the server return the value whatever its type, which
    // leaves the type check to the caller.
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, kMaxPropertyWords),
        nullptr));
    // A reply with type NONE is how the server reports that the window lacks the property.
    if (!reply || reply->type == XCB_ATOM_NONE) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    const int length = xcb_get_property_value_length(reply.get());
    return Property{reply->type, reply->format, std::string(data, static_cast<std::size_t>(std::max(length, 0)))};
}

std::vector<std::uint32_t> readWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name) {
    const auto property = readProperty(connection, window, name);
    return property ? property->words() : std::vector<std::uint32_t>{};
}

std::vector<std::uint32_t> readWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                     xcb_atom_t type) {
    const auto property = readProperty(connection, window, name);
    if (!property || property->type != type) return {};
    return property->words();
}

void replaceWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                  std::span<const std::uint32_t> values) {
    // The count is in items, not bytes, because the format is 32. The request is only queued; the
    // caller flushes.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, name, type, 32,
                        static_cast<std::uint32_t>(values.size()), values.data());
}

}  // namespace vessik::x11
