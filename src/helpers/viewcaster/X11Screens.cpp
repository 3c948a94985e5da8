#include "helpers/viewcaster/X11Screens.h"

#include <xcb/randr.h>
#include <xcb/screensaver.h>

#include <utility>

#include "platform/x11/AtomCache.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

std::unique_ptr<X11Screens> X11Screens::connect() {
    auto display = x11::Connection::open();
    if (!display) return nullptr;
    xcb_connection_t* c = display->get();
    const auto* extension = xcb_get_extension_data(c, &xcb_randr_id);
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    if (!extension || !extension->present || !version || (version->major_version == 1 && version->minor_version < 5)) {
        return nullptr;
    }
    return std::unique_ptr<X11Screens>(new X11Screens(std::move(*display), extension->first_event));
}

X11Screens::X11Screens(x11::Connection display, std::uint8_t randrEventBase)
    : m_display(std::move(display)),
      m_connection(m_display.get()),
      m_root(m_display.root()),
      m_randrEventBase(randrEventBase) {}

std::vector<ScreenMonitor> X11Screens::monitors() const {
    std::vector<ScreenMonitor> result;
    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(m_connection, xcb_randr_get_monitors(m_connection, m_root, 1), nullptr));
    if (!reply) return result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const auto* info = it.data;
        ScreenMonitor monitor;
        monitor.id = info->name;
        monitor.name = x11::atomName(m_connection, info->name);
        monitor.primary = info->primary != 0;
        monitor.bounds = {double(info->x), double(info->y), double(info->width), double(info->height)};
        const auto* outputs = xcb_randr_monitor_info_outputs(info);
        monitor.outputs.assign(outputs, outputs + xcb_randr_monitor_info_outputs_length(info));
        result.push_back(std::move(monitor));
    }
    return result;
}

std::optional<ScreenMonitor> X11Screens::monitor(std::uint32_t id) const {
    for (auto& monitor : monitors()) {
        if (monitor.id == id) return monitor;
    }
    return std::nullopt;
}

ScreenRect X11Screens::framebuffer() const {
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, m_root), nullptr));
    if (!geometry) return {};
    return {0, 0, double(geometry->width), double(geometry->height)};
}

std::uint32_t X11Screens::mainDisplayID() const {
    const auto all = monitors();
    for (const auto& monitor : all) {
        if (monitor.primary) return monitor.id;
    }
    return all.empty() ? 0 : all.front().id;
}

double X11Screens::refreshRate(const ScreenMonitor& monitor) const {
    if (monitor.outputs.empty()) return 0;
    auto* c = m_connection;
    XcbReply<xcb_randr_get_output_info_reply_t> output(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, monitor.outputs.front(), XCB_CURRENT_TIME), nullptr));
    if (!output || output->crtc == XCB_NONE) return 0;
    XcbReply<xcb_randr_get_crtc_info_reply_t> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, output->crtc, XCB_CURRENT_TIME), nullptr));
    if (!crtc || crtc->mode == XCB_NONE) return 0;
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, m_root), nullptr));
    if (!resources) return 0;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
    const int count = xcb_randr_get_screen_resources_current_modes_length(resources.get());
    for (int i = 0; i < count; ++i) {
        if (modes[i].id != crtc->mode) continue;
        const double dots = double(modes[i].htotal) * double(modes[i].vtotal);
        return dots > 0 ? double(modes[i].dot_clock) / dots : 0;
    }
    return 0;
}

bool X11Screens::screenSaverActive() const {
    const auto* extension = xcb_get_extension_data(m_connection, &xcb_screensaver_id);
    if (!extension || !extension->present) return false;
    XcbReply<xcb_screensaver_query_info_reply_t> info(
        xcb_screensaver_query_info_reply(m_connection, xcb_screensaver_query_info(m_connection, m_root), nullptr));
    return info && info->state == XCB_SCREENSAVER_STATE_ON;
}

void X11Screens::watchScreenChanges() const {
    xcb_randr_select_input(m_connection, m_root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    xcb_flush(m_connection);
}

}  // namespace vessik
