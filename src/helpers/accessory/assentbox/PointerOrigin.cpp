/*
 * Judges clicks by reading the raw XInput 2 press and release events that pass through the
 * toolkit's native event filter. The filter records one verdict for the press and one for the
 * release, and takeClickByPerson returns both combined, once, and clears them. What the server
 * says of a device is asked once and kept by device id. Until watch has named a window, no click
 * counts.
 */
#include "helpers/accessory/assentbox/PointerOrigin.h"

#include <xcb/xinput.h>

#include <QByteArray>

#include <string_view>

#include "platform/x11/AtomCache.h"
#include "platform/x11/XcbReply.h"

namespace vessik::assentbox {

namespace {

constexpr uint32_t kFirstButton = 1;

}  // namespace

PointerOrigin::PointerOrigin(xcb_connection_t* connection, bool trustSyntheticClicks)
    : m_connection(connection), m_trustSynthetic(trustSyntheticClicks) {
    // The reply belongs to xcb's own cache and must not be freed. If the extension is missing,
    // m_inputOpcode stays -1 and the filter ignores the event stream.
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection, &xcb_input_id);
    if (input && input->present) m_inputOpcode = input->major_opcode;
    m_xtestProperty = x11::AtomCache(connection).find("XTEST Device");
}

// The first question about a device blocks on up to two server round trips; later ones are
// answered from m_devices.
bool PointerOrigin::isPerson(uint16_t device) {
    const auto known = m_devices.find(device);
    if (known != m_devices.end()) return known->second;

    // A device the server cannot describe counts as synthetic.
    bool person = false;
    const XcbReply<xcb_input_xi_query_device_reply_t> described(
        xcb_input_xi_query_device_reply(m_connection, xcb_input_xi_query_device(m_connection, device), nullptr));
    if (described && described->num_infos >= 1) {
        auto info = xcb_input_xi_query_device_infos_iterator(described.get());
        const std::string_view name(xcb_input_xi_device_info_name(info.data),
                                    static_cast<std::size_t>(xcb_input_xi_device_info_name_length(info.data)));
        // Only an attached slave pointer passes, so a master pointer, a keyboard or a floating
        // device does not.
        person = info.data->type == XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER && name.find("XTEST") == std::string_view::npos;
    }
    // A second test beside the name: a nonzero first byte in this property also marks the device
    // as synthetic.
    if (person && m_xtestProperty != XCB_ATOM_NONE) {
        const XcbReply<xcb_input_xi_get_property_reply_t> flag(xcb_input_xi_get_property_reply(
            m_connection, xcb_input_xi_get_property(m_connection, device, 0, m_xtestProperty, XCB_ATOM_ANY, 0, 1),
            nullptr));
        if (flag && flag->type != XCB_ATOM_NONE && flag->num_items > 0) {
            const auto* bytes = static_cast<const uint8_t*>(xcb_input_xi_get_property_items(flag.get()));
            if (bytes && bytes[0] != 0) person = false;
        }
    }
    m_devices.emplace(device, person);
    return person;
}

bool PointerOrigin::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    // Each path returns false, so the toolkit still handles the event itself.
    if (eventType != QByteArrayLiteral("xcb_generic_event_t") || m_inputOpcode < 0) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
    const auto* generic = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (generic->extension != m_inputOpcode) return false;
    if (generic->event_type != XCB_INPUT_BUTTON_PRESS && generic->event_type != XCB_INPUT_BUTTON_RELEASE) return false;
    const auto* button = reinterpret_cast<const xcb_input_button_press_event_t*>(event);
    if (button->detail != kFirstButton) return false;
    // Positions come in 16.16 fixed point, relative to the event window.
    const int x = button->event_x >> 16;
    // The shift drops the fraction: 0x000C8000, which is 12.5, becomes 12.
    const int y = button->event_y >> 16;
    // Right and bottom edges are exclusive: a left of 10 and a width of 100 accept x from 10 to
    // 109.
    const bool onTarget =
        m_window != 0 && button->event == m_window && x >= m_left && x < m_right && y >= m_top && y < m_bottom;
    // sourceid names the physical slave device, whereas deviceid may name the master pointer it
    // drives.
    const bool counts = onTarget && (m_trustSynthetic || isPerson(button->sourceid));
    if (generic->event_type == XCB_INPUT_BUTTON_PRESS) {
        m_pressCounts = counts;
        // A new press voids the earlier release, so halves of two different clicks cannot combine.
        m_releaseCounts = false;
    } else {
        // Press and release must both count, so dragging onto the rectangle or off it gives no
        // click.
        m_releaseCounts = m_pressCounts && counts;
    }
    return false;
}

// Leaves recorded verdicts alone: a press made before this call was judged against the previous
// rectangle.
void PointerOrigin::watch(xcb_window_t window, int x, int y, int width, int height) {
    m_window = window;
    m_left = x;
    m_top = y;
    m_right = x + width;
    m_bottom = y + height;
}

bool PointerOrigin::takeClickByPerson() {
    const bool counts = m_pressCounts && m_releaseCounts;
    m_pressCounts = false;
    m_releaseCounts = false;
    return counts;
}

}  // namespace vessik::assentbox
