#include "helpers/viewcaster/VirtualWorkspace.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/ExceptionReason.h"
#include "helpers/viewcaster/ViewcasterLog.h"
#include "helpers/viewcaster/WorkspaceMonitors.h"
#include "platform/x11/AtomCache.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"
#include "platform/proc/ProcFs.h"

namespace {

using vessik::XcbReply;
using vessik::xcbRequestSucceeded;

constexpr const char* kNamePrefix = "Vessik Remote Desktop ";
constexpr int kPoints = 1920;
constexpr int kPointsHigh = 1080;
constexpr int kWidthMillimetres = 509;
constexpr int kHeightMillimetres = 286;

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return right <= left || bottom <= top; }
    void unite(const Rect& other) {
        if (other.empty()) return;
        if (empty()) {
            *this = other;
            return;
        }
        left = std::min(left, other.left);
        top = std::min(top, other.top);
        right = std::max(right, other.right);
        bottom = std::max(bottom, other.bottom);
    }
};

struct Size {
    int width = 0, height = 0;
};

struct OwnerIdentity {
    pid_t pid = 0;
    std::int64_t startSeconds = 0;
    std::int32_t startMicroseconds = 0;
};

struct Workspace {
    std::optional<vessik::x11::Connection> x;
    xcb_window_t root = 0;
    xcb_atom_t name = 0;
    Size base;  // the framebuffer before this workspace grew it
};

// Handles still held at exit are released then, so a normal exit never leaves a monitor behind.
std::mutex g_liveLock;
std::set<Workspace*> g_live;

bool holdsWorkspaceNamed(xcb_atom_t name) {
    std::lock_guard guard(g_liveLock);
    return std::any_of(g_live.begin(), g_live.end(), [name](const Workspace* w) { return w->name == name; });
}

bool speaksRandr15(xcb_connection_t* c) {
    const auto* extension = xcb_get_extension_data(c, &xcb_randr_id);
    if (!extension || !extension->present) return false;
    XcbReply<xcb_randr_query_version_reply_t> version(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    return version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5));
}

// Connects to the display and checks RandR 1.5; nullptr when either fails.
std::optional<vessik::x11::Connection> connectRandr(xcb_window_t& root) {
    auto x = vessik::x11::Connection::open();
    if (!x || !speaksRandr15(x->get())) return std::nullopt;
    root = x->root();
    return x;
}

struct MonitorEntry {
    xcb_atom_t name;
    Rect area;
};

std::optional<std::vector<MonitorEntry>> monitors(xcb_connection_t* c, xcb_window_t root) {
    XcbReply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, root, 0), nullptr));
    if (!reply) return std::nullopt;
    std::vector<MonitorEntry> result;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it)) {
        const auto* m = it.data;
        result.push_back({m->name, Rect{m->x, m->y, m->x + m->width, m->y + m->height}});
    }
    return result;
}

// The area the active CRTCs scan out.
Rect crtcArea(xcb_connection_t* c, xcb_window_t root) {
    Rect area;
    XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources) return area;
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        XcbReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr));
        if (!info || info->mode == XCB_NONE) continue;
        area.unite(Rect{info->x, info->y, info->x + info->width, info->y + info->height});
    }
    return area;
}

struct ScreenGeometry {
    Size size;
    Size millimetres;
    Size minimum;
    Size maximum;
};

std::optional<ScreenGeometry> geometry(xcb_connection_t* c, xcb_window_t root) {
    XcbReply<xcb_get_geometry_reply_t> root_geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), nullptr));
    XcbReply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(c, xcb_randr_get_screen_size_range(c, root), nullptr));
    if (!root_geometry || !range) return std::nullopt;
    ScreenGeometry result;
    result.size = {root_geometry->width, root_geometry->height};
    result.minimum = {range->min_width, range->min_height};
    result.maximum = {range->max_width, range->max_height};
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (; it.rem > 0; xcb_screen_next(&it)) {
        if (it.data->root == root) {
            result.millimetres = {it.data->width_in_millimeters, it.data->height_in_millimeters};
        }
    }
    return result;
}

// Resizes the framebuffer at the current density; a no-op when the size is already right.
bool resize(xcb_connection_t* c, xcb_window_t root, const ScreenGeometry& now, Size to) {
    to.width = std::clamp(to.width, now.minimum.width, now.maximum.width);
    to.height = std::clamp(to.height, now.minimum.height, now.maximum.height);
    if (to.width == now.size.width && to.height == now.size.height) return true;
    const auto scaled = [](int mm, int pixels, int newPixels) {
        if (mm <= 0 || pixels <= 0) return static_cast<std::uint32_t>(std::lround(newPixels * 25.4 / 96));
        return static_cast<std::uint32_t>(std::lround(static_cast<double>(mm) * newPixels / pixels));
    };
    return xcbRequestSucceeded(
        c, xcb_randr_set_screen_size_checked(c, root, static_cast<std::uint16_t>(to.width),
                                             static_cast<std::uint16_t>(to.height),
                                             scaled(now.millimetres.width, now.size.width, to.width),
                                             scaled(now.millimetres.height, now.size.height, to.height)));
}

// Everything that must stay visible: every monitor not in `skip`, and what the CRTCs scan out.
Rect occupiedArea(xcb_connection_t* c, xcb_window_t root, const std::vector<MonitorEntry>& all,
                  const std::set<xcb_atom_t>& skip) {
    Rect area = crtcArea(c, root);
    for (const auto& monitor : all) {
        if (!skip.contains(monitor.name)) area.unite(monitor.area);
    }
    return area;
}

// SetMonitor sent by hand: the generated xcb_randr_set_monitor of libxcb 1.15 leaves the padding
// entry of its request vector uninitialised, which trips an assertion in libxcb or sends garbage.
xcb_void_cookie_t setMonitorChecked(xcb_connection_t* c, xcb_window_t root, const xcb_randr_monitor_info_t& info) {
    xcb_randr_set_monitor_request_t request{};
    request.window = root;
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = const_cast<xcb_randr_monitor_info_t*>(&info);
    parts[3].iov_len = sizeof info;  // no outputs: 24 bytes, already a multiple of 4
    const xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
    return xcb_void_cookie_t{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
}

class ServerGrab {
public:
    explicit ServerGrab(xcb_connection_t* c) : m_c(c) { xcb_grab_server(c); }
    ~ServerGrab() {
        xcb_ungrab_server(m_c);
        xcb_flush(m_c);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    xcb_connection_t* m_c;
};

void releaseWorkspace(Workspace* workspace) {
    xcb_connection_t* c = workspace->x->get();
    if (!xcb_connection_has_error(c)) {
        ServerGrab grab(c);
        xcb_randr_delete_monitor(c, workspace->root, workspace->name);
        const auto all = monitors(c, workspace->root);
        const auto now = geometry(c, workspace->root);
        if (all && now) {
            const Rect occupied = occupiedArea(c, workspace->root, *all, {workspace->name});
            // Shrink back, never below what was there before nor below what others still use.
            const Size target{std::max(workspace->base.width, occupied.right),
                              std::max(workspace->base.height, occupied.bottom)};
            if (target.width <= now->size.width && target.height <= now->size.height) {
                resize(c, workspace->root, *now, target);
            }
        }
    }
    delete workspace;
}

void releaseAllAtExit() {
    std::set<Workspace*> live;
    {
        std::lock_guard guard(g_liveLock);
        live.swap(g_live);
    }
    for (auto* workspace : live) releaseWorkspace(workspace);
}

// Where a workspace of `pixels` would go: to the right of every live monitor, after the
// monitors of dead creators are given back. Nothing is changed on the server.
struct Placement {
    std::set<xcb_atom_t> stale;  // monitors of dead creators
    Size base;                   // the framebuffer once the stale monitors are given back
    Rect area;
    Size needed;
    bool fits = false;  // the framebuffer can hold the area (it has room, or can grow)
};

Placement plan(xcb_connection_t* c, xcb_window_t root, const std::vector<MonitorEntry>& all, const ScreenGeometry& now,
               Size pixels, xcb_atom_t ownName) {
    Placement placement;
    Rect placedAfter;
    for (const auto& monitor : all) {
        if (monitor.name == ownName) {
            // Under our own name but not held: left by this very process, so ours to replace.
            placement.stale.insert(monitor.name);
            continue;
        }
        if (vessik::workspaceOwner(vessik::x11::atomName(c, monitor.name)) == vessik::WorkspaceOwner::gone) {
            placement.stale.insert(monitor.name);
        } else {
            placedAfter.unite(monitor.area);
        }
    }
    placement.base = now.size;
    if (!placement.stale.empty()) {
        const Rect occupied = occupiedArea(c, root, all, placement.stale);
        if (!occupied.empty()) {
            placement.base = {std::clamp(occupied.right, now.minimum.width, now.maximum.width),
                              std::clamp(occupied.bottom, now.minimum.height, now.maximum.height)};
        }
    }
    if (placedAfter.empty()) placedAfter = crtcArea(c, root);
    placement.area = Rect{placedAfter.right, 0, placedAfter.right + pixels.width, pixels.height};
    placement.needed = {std::max(placement.base.width, placement.area.right),
                        std::max(placement.base.height, placement.area.bottom)};
    placement.fits = placement.needed.width <= now.maximum.width && placement.needed.height <= now.maximum.height &&
                     placement.area.right <= INT16_MAX;
    return placement;
}

// Deletes the stale monitors and shrinks the framebuffer by what they grew it; the new geometry.
std::optional<ScreenGeometry> giveBack(xcb_connection_t* c, xcb_window_t root, const std::vector<MonitorEntry>& all,
                                       const ScreenGeometry& now, const std::set<xcb_atom_t>& stale) {
    if (stale.empty()) return now;
    for (const auto atomOfStale : stale) xcb_randr_delete_monitor(c, root, atomOfStale);
    const Rect occupied = occupiedArea(c, root, all, stale);
    if (occupied.empty()) return now;
    resize(c, root, now, {occupied.right, occupied.bottom});
    return geometry(c, root);
}

constexpr Size pixelsFor(bool hiDPI) { return hiDPI ? Size{2 * kPoints, 2 * kPointsHigh} : Size{kPoints, kPointsHigh}; }

void* create(bool hiDPI, uint32_t* displayID, double refreshRate) {
    if (!displayID) return nullptr;
    xcb_window_t root = 0;
    auto x = connectRandr(root);
    if (!x) return nullptr;
    *displayID = 0;
    // A monitor has no mode of its own; the rate only has to be one a display could have.
    if (!std::isfinite(refreshRate) || refreshRate <= 0) return nullptr;

    xcb_connection_t* c = x->get();
    const auto name = vessik::workspaceMonitorNameForThisProcess();
    if (!name) return nullptr;
    const xcb_atom_t atom = vessik::x11::AtomCache(c).intern(*name);
    if (atom == XCB_NONE) return nullptr;
    // One workspace per process: a second one under the same name would replace the first.
    if (holdsWorkspaceNamed(atom)) return nullptr;

    auto workspace = std::make_unique<Workspace>();
    workspace->root = root;
    workspace->name = atom;
    const Size pixels = pixelsFor(hiDPI);
    {
        ServerGrab grab(c);
        const auto all = monitors(c, root);
        auto now = geometry(c, root);
        if (!all || !now) return nullptr;
        const Placement placement = plan(c, root, *all, *now, pixels, workspace->name);
        now = giveBack(c, root, *all, *now, placement.stale);
        if (!now) return nullptr;
        if (!placement.fits) return nullptr;
        const Size base = now->size;
        const Rect& area = placement.area;
        if (!resize(c, root, *now, {std::max(base.width, area.right), std::max(base.height, area.bottom)})) {
            return nullptr;
        }

        xcb_randr_monitor_info_t info{};
        info.name = workspace->name;
        info.primary = 0;
        info.automatic = 0;
        info.nOutput = 0;
        info.x = static_cast<std::int16_t>(area.left);
        info.y = static_cast<std::int16_t>(area.top);
        info.width = static_cast<std::uint16_t>(pixels.width);
        info.height = static_cast<std::uint16_t>(pixels.height);
        info.width_in_millimeters = kWidthMillimetres;
        info.height_in_millimeters = kHeightMillimetres;
        if (!xcbRequestSucceeded(c, setMonitorChecked(c, root, info))) {
            if (const auto grown = geometry(c, root)) resize(c, root, *grown, base);
            return nullptr;
        }
        workspace->base = base;
    }
    workspace->x = std::move(x);

    static std::once_flag atExit;
    std::call_once(atExit, [] { std::atexit(releaseAllAtExit); });
    {
        std::lock_guard guard(g_liveLock);
        g_live.insert(workspace.get());
    }
    *displayID = workspace->name;
    return workspace.release();
}

// True when a workspace could be made now: RandR 1.5, and room for one in the framebuffer as
// it is or as far as it may grow. The same placement as creation, so the two never disagree.
bool creatable() {
    xcb_window_t root = 0;
    auto x = connectRandr(root);
    if (!x) return false;
    xcb_connection_t* c = x->get();
    const auto all = monitors(c, root);
    const auto now = geometry(c, root);
    if (!all || !now) return false;
    return plan(c, root, *all, *now, pixelsFor(false), XCB_NONE).fits;
}

std::optional<OwnerIdentity> parseOwner(std::string_view name) {
    const std::string_view prefix = kNamePrefix;
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    const char* at = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    OwnerIdentity owner;
    auto parsed = std::from_chars(at, last, owner.pid);
    if (parsed.ec != std::errc() || owner.pid <= 0 || parsed.ptr == last || *parsed.ptr != ' ') return std::nullopt;
    parsed = std::from_chars(parsed.ptr + 1, last, owner.startSeconds);
    if (parsed.ec != std::errc() || owner.startSeconds < 0 || parsed.ptr == last || *parsed.ptr != '.') {
        return std::nullopt;
    }
    const char* micros = parsed.ptr + 1;
    if (last - micros != 6) return std::nullopt;
    parsed = std::from_chars(micros, last, owner.startMicroseconds);
    if (parsed.ec != std::errc() || parsed.ptr != last || owner.startMicroseconds < 0) return std::nullopt;
    return owner;
}

}  // namespace

namespace vessik {

std::optional<std::string> workspaceMonitorNameForThisProcess() {
    const auto self = proc::ProcFs().identity(::getpid());
    if (!self) return std::nullopt;
    char micros[8];
    std::snprintf(micros, sizeof micros, "%06d", static_cast<int>(self->startMicroseconds));
    return kNamePrefix + std::to_string(self->pid) + ' ' + std::to_string(self->startSeconds) + '.' + micros;
}

WorkspaceOwner workspaceOwner(std::string_view monitorName) {
    const auto owner = parseOwner(monitorName);
    if (!owner) return WorkspaceOwner::notWorkspace;
    const auto now = proc::ProcFs().identity(owner->pid);
    const bool same =
        now && now->startSeconds == owner->startSeconds && now->startMicroseconds == owner->startMicroseconds;
    return same ? WorkspaceOwner::alive : WorkspaceOwner::gone;
}

std::optional<int> removeStaleWorkspaces() {
    xcb_window_t root = 0;
    auto x = connectRandr(root);
    if (!x) return std::nullopt;
    xcb_connection_t* c = x->get();
    ServerGrab grab(c);
    const auto all = monitors(c, root);
    const auto now = geometry(c, root);
    if (!all || !now) return std::nullopt;
    std::set<xcb_atom_t> stale;
    for (const auto& monitor : *all) {
        if (workspaceOwner(vessik::x11::atomName(c, monitor.name)) == WorkspaceOwner::gone) stale.insert(monitor.name);
    }
    if (!giveBack(c, root, *all, *now, stale)) return std::nullopt;
    return static_cast<int>(stale.size());
}

}  // namespace vessik

namespace {

// The C interface answers only null or 0; why goes to the category, off unless turned on.
std::string caughtReason() { return vessik::exceptionReason(std::current_exception()); }

}  // namespace

extern "C" {

int32_t vessik_workspace_supported(void) {
    try {
        return creatable() ? 1 : 0;
    } catch (...) {
        qCWarning(vessik::lcViewcaster) << "workspace support unknown:" << caughtReason().c_str();
        return 0;
    }
}

void* vessik_workspace_create(int32_t hiDPI, uint32_t* displayID, double refreshRate) {
    try {
        return create(hiDPI != 0, displayID, refreshRate);
    } catch (...) {
        qCWarning(vessik::lcViewcaster) << "workspace not created:" << caughtReason().c_str();
        return nullptr;
    }
}

void vessik_workspace_release(void* handle) {
    if (!handle) return;
    auto* workspace = static_cast<Workspace*>(handle);
    {
        std::lock_guard guard(g_liveLock);
        // Unknown or already released: nothing of ours to give back.
        if (g_live.erase(workspace) == 0) return;
    }
    try {
        releaseWorkspace(workspace);
    } catch (...) {
        qCWarning(vessik::lcViewcaster) << "workspace not given back:" << caughtReason().c_str();
    }
}
}
