#include "helpers/viewcaster/WindowTargets.h"

#include <unistd.h>

#include <QString>

#include <algorithm>
#include <cmath>

#include "platform/x11/Ewmh.h"
#include "platform/x11/Property.h"
#include "platform/x11/WindowProperties.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

bool containsWord(const std::vector<std::uint32_t>& list, xcb_atom_t atom) {
    return atom != XCB_NONE && std::find(list.begin(), list.end(), atom) != list.end();
}

std::string lowerCased(const std::string& text) { return QString::fromStdString(text).toLower().toStdString(); }

}  // namespace

const std::vector<std::string_view>& windowDenyList() {
    static const std::vector<std::string_view> list{
        "app.dorvo", "vessik.connector", "com.apple.systempreferences", "com.apple.systemsettings",
        "com.apple.securityagent", "com.apple.keychainaccess", "com.apple.passwords", "com.apple.installer",
        "com.apple.activitymonitor", "com.apple.terminal", "com.apple.scripteditor", "com.apple.automator",
        "com.apple.shortcuts", "iterm", "warpterminal", "com.apple.networkutility", "shadowrocket", "shadowsocks",
        "clash", "mihomo", "surge", "sing-box", "singbox", "v2ray", "xray-core", "quantumult", "wireguard", "tailscale",
        "tun2socks", "proxifier", "proxy", "vpn", "代理", "网络设置", "小火箭", "stash", "loon", "hiddify", "nekoray",
        "outline", "v2box", "proxyman", "charles proxy", "mitmproxy", "anyconnect", "forticlient", "zscaler", "adguard",
        "little snitch", "littlesnitch",
        // Terminals and consoles.
        "terminal", "konsole", "xterm", "rxvt", "alacritty", "kitty", "terminator", "tilix", "wezterm", "guake",
        "yakuake", "tilda", "footclient", "codeberg.dnkl.foot", "st-256color", "ptyxis", "cool-retro-term",
        // Password managers and keyrings.
        "keepass", "bitwarden", "1password", "lastpass", "dashlane", "enpass", "seahorse", "kwalletmanager",
        "passwordsafe", "org.gnome.world.secrets", "gnome-keyring",
        // Authentication agents and password prompts.
        "polkit", "policykit", "gcr-prompter", "pinentry", "askpass", "kdesu", "gksu", "pkexec",
        // System settings, monitors and installers.
        "gnome-control-center", "org.gnome.settings", "systemsettings", "kcmshell", "xfce4-settings",
        "cinnamon-settings", "mate-control-center", "lxqt-config", "nm-connection-editor", "gnome-system-monitor",
        "plasma-systemmonitor", "ksysguard", "gnome-software", "synaptic", "plasma-discover", "org.kde.discover",
        // This system's own windows: the host application, viewcaster's alerts, the consent window.
        "vessik connector", "com.tesmor.vessik", "viewcaster", "assentbox"};
    return list;
}

bool windowTargetAllowed(const RunningApplication& application, const std::string& bundleID) {
    const std::string text =
        lowerCased(bundleID + " " + application.localizedName + " " + application.bundlePath.value_or("") + " " +
                   application.executablePath.value_or(""));
    for (const auto word : windowDenyList()) {
        if (text.find(word) != std::string::npos) return false;
    }
    return true;
}

bool windowAXEligible(const RunningApplication& application) {
    static const std::vector<std::string_view> sensitive{
        "password",      "credential",  "1password",      "bitwarden",      "keepass", "lastpass", "dashlane",
        "securityagent", "loginwindow", "systemuiserver", "authentication", "secret",  "密钥",     "密码"};
    if (application.pid == ::getpid() || !application.regular) return false;
    const std::string& id = application.bundleID;
    if (id.empty() || id.size() > 255) return false;
    const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
    if (!plain || !application.launchMs) return false;
    if (!windowTargetAllowed(application, id)) return false;
    const std::string text =
        lowerCased(id + " " + application.localizedName + " " + application.bundlePath.value_or(""));
    return std::none_of(sensitive.begin(), sensitive.end(),
                        [&](std::string_view word) { return text.find(word) != std::string::npos; });
}

bool windowAXLiveApp(const RunningApplication& remembered, const std::optional<RunningApplication>& fresh,
                     bool consoleAndTrust) {
    if (!consoleAndTrust || !fresh || fresh->pid != remembered.pid) return false;
    if (!fresh->launchMs || !remembered.launchMs || *fresh->launchMs != *remembered.launchMs) return false;
    if (fresh->bundleID != remembered.bundleID || fresh->executablePath != remembered.executablePath ||
        fresh->bundlePath != remembered.bundlePath) {
        return false;
    }
    return windowAXEligible(*fresh);
}

bool launchMatches(const RunningApplication& application, const std::string& bundleID, std::int64_t launchMs) {
    if (application.bundleID != bundleID || !application.launchMs) return false;
    return std::fabs(*application.launchMs - static_cast<double>(launchMs)) < 2;
}

WindowTargets::WindowTargets(xcb_connection_t* connection, xcb_window_t root, proc::ProcFs procfs)
    : m_connection(connection), m_root(root), m_procfs(std::move(procfs)), m_atoms(connection) {}

xcb_atom_t WindowTargets::atom(const char* name) const { return m_atoms.find(name); }

std::vector<TargetWindow> WindowTargets::windows() const {
    const auto clients = x11::readWords(m_connection, m_root, atom("_NET_CLIENT_LIST"));
    const auto desktop = x11::readWords(m_connection, m_root, atom("_NET_CURRENT_DESKTOP"));
    const std::uint32_t current = desktop.empty() ? x11::kAllDesktops : desktop.front();
    std::vector<TargetWindow> result;
    for (const auto client : clients) {
        if (auto window = readWindow(client, current)) result.push_back(std::move(*window));
    }
    return result;
}

std::optional<xcb_window_t> WindowTargets::activeWindow() const {
    const auto active = x11::readWords(m_connection, m_root, atom("_NET_ACTIVE_WINDOW"));
    if (active.empty() || active.front() == XCB_NONE) return std::nullopt;
    return active.front();
}

std::optional<TargetWindow> WindowTargets::readWindow(xcb_window_t id, std::uint32_t currentDesktop) const {
    XcbReply<xcb_get_window_attributes_reply_t> attributes(
        xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, id), nullptr));
    XcbReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, id), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        m_connection, xcb_translate_coordinates(m_connection, id, m_root, 0, 0), nullptr));
    if (!attributes || !geometry || !origin) return std::nullopt;

    TargetWindow window;
    window.id = id;
    window.frame = {double(origin->dst_x), double(origin->dst_y), double(geometry->width), double(geometry->height)};
    window.decorated = window.frame;
    // left, right, top, bottom
    if (const auto extents = x11::readWords(m_connection, id, atom("_NET_FRAME_EXTENTS")); extents.size() == 4) {
        window.decorated = {window.frame.x - extents[0], window.frame.y - extents[2],
                            window.frame.width + extents[0] + extents[1],
                            window.frame.height + extents[2] + extents[3]};
    }

    window.content = window.frame;
    if (const auto shadow = x11::readWords(m_connection, id, atom("_GTK_FRAME_EXTENTS")); shadow.size() == 4) {
        const double width = window.frame.width - shadow[0] - shadow[1];
        const double height = window.frame.height - shadow[2] - shadow[3];
        if (width > 0 && height > 0)
            window.content = {window.frame.x + shadow[0], window.frame.y + shadow[2], width, height};
    }

    if (const auto pid = x11::windowPid(m_connection, m_atoms, id)) window.pid = *pid;

    if (const auto wmClass = x11::readProperty(m_connection, id, XCB_ATOM_WM_CLASS)) {
        window.className = windowProperties::decodeClass(wmClass->bytes).name;
    }
    for (const char* hint : {"_GTK_APPLICATION_ID", "_KDE_NET_WM_DESKTOP_FILE"}) {
        if (const auto value = x11::readProperty(m_connection, id, atom(hint))) {
            const std::string desktopFile = windowProperties::desktopFileID(value->bytes);
            if (!desktopFile.empty()) {
                window.desktopFile = desktopFile;
                break;
            }
        }
    }
    window.applicationID = window.desktopFile.value_or(window.className);

    if (const auto name = x11::readProperty(m_connection, id, atom("_NET_WM_NAME"))) {
        window.title = windowProperties::decodeUtf8(name->bytes);
    } else if (const auto legacy = x11::readProperty(m_connection, id, XCB_ATOM_WM_NAME)) {
        window.title = legacy->type == XCB_ATOM_STRING ? windowProperties::decodeLatin1(legacy->bytes)
                                                       : windowProperties::decodeUtf8(legacy->bytes);
    }

    const auto types = x11::readWords(m_connection, id, atom("_NET_WM_WINDOW_TYPE"));
    const auto state = x11::readWords(m_connection, id, atom("_NET_WM_STATE"));
    const bool normalType = types.empty() || types.front() == atom("_NET_WM_WINDOW_TYPE_NORMAL");
    const bool dialogType = !types.empty() && types.front() == atom("_NET_WM_WINDOW_TYPE_DIALOG");
    window.normalLayer = (normalType || dialogType) && !containsWord(state, atom("_NET_WM_STATE_ABOVE")) &&
                         !containsWord(state, atom("_NET_WM_STATE_BELOW"));
    window.inTaskbar = normalType && !containsWord(state, atom("_NET_WM_STATE_SKIP_TASKBAR"));

    const auto desktop = x11::readWords(m_connection, id, atom("_NET_WM_DESKTOP"));
    const bool onCurrentDesktop = desktop.empty() || desktop.front() == x11::kAllDesktops ||
                                  currentDesktop == x11::kAllDesktops || desktop.front() == currentDesktop;
    window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                      !containsWord(state, atom("_NET_WM_STATE_HIDDEN")) && onCurrentDesktop;
    return window;
}

std::optional<RunningApplication> WindowTargets::describe(pid_t pid, const std::vector<TargetWindow>& windows) const {
    const auto identity = m_procfs.identity(pid);
    if (!identity) return std::nullopt;  // gone, or a zombie
    RunningApplication application;
    application.pid = pid;
    bool first = true;
    for (const auto& window : windows) {
        if (window.pid != pid) continue;
        if (first) {
            application.bundleID = window.applicationID;
            application.localizedName = window.className;
            application.bundlePath = window.desktopFile;
            first = false;
        }
        application.regular = application.regular || window.inTaskbar;
    }
    if (first) return std::nullopt;
    if (application.localizedName.empty()) {
        if (const auto snapshot = m_procfs.snapshot(pid)) application.localizedName = snapshot->command;
    }
    if (const auto link = m_procfs.executableLink(pid)) application.executablePath = *link;
    application.launchMs = double(identity->startSeconds) * 1000.0 + double(identity->startMicroseconds) / 1000.0;
    return application;
}

std::vector<RunningApplication> WindowTargets::applications() const {
    const auto all = windows();
    std::vector<RunningApplication> result;
    std::vector<pid_t> seen;
    for (const auto& window : all) {
        if (window.pid == 0 || std::find(seen.begin(), seen.end(), window.pid) != seen.end()) continue;
        seen.push_back(window.pid);
        if (auto application = describe(window.pid, all)) result.push_back(std::move(*application));
    }
    return result;
}

std::optional<RunningApplication> WindowTargets::application(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    return describe(pid, windows());
}

std::optional<RunningApplication> WindowTargets::application(pid_t pid,
                                                             const std::vector<TargetWindow>& windows) const {
    if (pid <= 0) return std::nullopt;
    return describe(pid, windows);
}

}  // namespace vessik
