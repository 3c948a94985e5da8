#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vessik::x11 {

// A window property as the server holds it: whoever set it chose type, format and bytes, so a
// reader trusts none of them (see WindowProperties.h for the text decoders).
struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;

    // The 32-bit items (CARDINAL, ATOM, WINDOW); empty unless the format is 32.
    std::vector<std::uint32_t> words() const;
};

// Reads the property whatever its type, up to 64 KiB; nullopt when the window has none (or is gone).
std::optional<Property> readProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name);

// The property's 32-bit items; empty when it is absent or not 32-bit.
std::vector<std::uint32_t> readWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name);
// The same, only when the property holds `type` (an owner that wrote another type is not believed).
std::vector<std::uint32_t> readWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name,
                                     xcb_atom_t type);

// Sets a 32-bit property (format 32) to `values`, replacing what was there.
void replaceWords(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t name, xcb_atom_t type,
                  std::span<const std::uint32_t> values);

}  // namespace vessik::x11
