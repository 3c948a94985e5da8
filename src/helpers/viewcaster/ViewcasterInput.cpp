// Remote input of the desktop stream: the line assembler, the control gate and the event posting.
#include <xcb/xcb.h>
#include <xkbcommon/xkbcommon-keysyms.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "common/Unicode.h"
#include "helpers/viewcaster/H264Encoder.h"
#include "helpers/viewcaster/PrivacyGrants.h"
#include "helpers/viewcaster/SyntheticInput.h"
#include "helpers/viewcaster/Viewcaster.h"
#include "platform/x11/AtomCache.h"
#include "platform/x11/Ewmh.h"
#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr std::size_t kMaxBufferedInput = 2048;
constexpr std::size_t kMaxTextBytes = 512;
constexpr std::size_t kMaxClusterUnits = 20;
constexpr double kScrollPixels = 220;

struct NamedKey {
    const char* name;
    std::uint32_t keysym;
};

constexpr NamedKey kNamedKeys[] = {
    {"enter", XKB_KEY_Return},
    {"tab", XKB_KEY_Tab},
    {"delete", XKB_KEY_BackSpace},
    {"escape", XKB_KEY_Escape},
    {"left", XKB_KEY_Left},
    {"right", XKB_KEY_Right},
    {"down", XKB_KEY_Down},
    {"up", XKB_KEY_Up},
    {"home", XKB_KEY_Home},
    {"end", XKB_KEY_End},
    {"pageUp", XKB_KEY_Prior},
    {"pageDown", XKB_KEY_Next},
    {"forwardDelete", XKB_KEY_Delete},
    {"f1", XKB_KEY_F1},
    {"f2", XKB_KEY_F2},
    {"f3", XKB_KEY_F3},
    {"f4", XKB_KEY_F4},
    {"f5", XKB_KEY_F5},
    {"f6", XKB_KEY_F6},
    {"f7", XKB_KEY_F7},
    {"f8", XKB_KEY_F8},
    {"f9", XKB_KEY_F9},
    {"f10", XKB_KEY_F10},
    {"f11", XKB_KEY_F11},
    {"f12", XKB_KEY_F12},
};

// The Command shortcuts; Command is Control here, and the application switcher is Alt-Tab.
struct CommandKey {
    const char* name;
    std::uint32_t keysym;
    unsigned modifiers;
};
constexpr CommandKey kCommandKeys[] = {
    {"selectAll", XKB_KEY_a, SyntheticInput::control}, {"copy", XKB_KEY_c, SyntheticInput::control},
    {"paste", XKB_KEY_v, SyntheticInput::control},     {"undo", XKB_KEY_z, SyntheticInput::control},
    {"switchApp", XKB_KEY_Tab, SyntheticInput::alt},
};

int pixelOf(double coordinate) { return static_cast<int>(std::floor(coordinate)); }

bool inRange(const std::optional<double>& value, double low, double high, bool highIncluded) {
    if (!value || std::isnan(*value)) return false;
    return *value >= low && (highIncluded ? *value <= high : *value < high);
}

}  // namespace

const std::unordered_map<char, std::uint8_t>& Viewcaster::officeKeyCodes() {
    // Physical keys of the ANSI layout as X key codes (evdev).
    static const std::unordered_map<char, std::uint8_t> codes{
        {'a', 38}, {'b', 56}, {'c', 54}, {'d', 40}, {'e', 26}, {'f', 41}, {'g', 42}, {'h', 43}, {'i', 31}, {'j', 44},
        {'k', 45}, {'l', 46}, {'m', 58}, {'n', 57}, {'o', 32}, {'p', 33}, {'q', 24}, {'r', 27}, {'s', 39}, {'t', 28},
        {'u', 30}, {'v', 55}, {'w', 25}, {'x', 53}, {'y', 29}, {'z', 52}, {'0', 19}, {'1', 10}, {'2', 11}, {'3', 12},
        {'4', 13}, {'5', 14}, {'6', 15}, {'7', 16}, {'8', 17}, {'9', 18}, {' ', 65},
    };
    return codes;
}

std::optional<Viewcaster::Input> Viewcaster::Input::decode(std::string_view line) {
    try {
        const auto object = json::parseObject(line);
        Input input;
        input.type = json::requireString(object, "type");
        input.seq = json::optionalInteger<std::int64_t>(object, "seq");
        input.x = json::optionalNumber(object, "x");
        input.y = json::optionalNumber(object, "y");
        input.key = json::optionalString(object, "key");
        input.text = json::optionalString(object, "text");
        return input;
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

void Viewcaster::handleInputChunk(std::string_view chunk) {
    if (m_stopping) return;
    if (chunk.empty()) return stop("DESKTOP_STOPPED");
    m_input.append(chunk);
    if (m_input.size() > kMaxBufferedInput) return stop("DESKTOP_STOPPED");

    for (auto end = m_input.find('\n'); end != std::string::npos && !m_stopping; end = m_input.find('\n')) {
        const std::string line = m_input.substr(0, end);
        m_input.erase(0, end + 1);
        const auto input = Input::decode(line);
        if (!input) return stop("DESKTOP_STOPPED");
        if (input->type == "keyframe") {
            if (m_encoder) m_encoder->requestKeyframe();
            continue;
        }
        if (!input->seq) return stop("DESKTOP_STOPPED");
        const bool ok = applyInput(*input);
        json::OrderedJson reply;
        reply["type"] = "input";
        reply["seq"] = *input->seq;
        reply["ok"] = ok;
        send(reply);
    }
}

bool Viewcaster::gateOpen() const {
    if (!m_canTap || !m_stream || !m_displayID || !m_synthetic) return false;
    const auto display = m_screens->monitor(*m_displayID);
    if (!display || display->bounds != m_bounds) return false;
    if (!hasActiveConsole()) return false;
    return PrivacyGrants::screenRecording() && PrivacyGrants::inputControl();
}

bool Viewcaster::applyInput(const Input& input) {
    const std::string& type = input.type;
    if (type == "mouseUp") {
        if (!m_dragPoint || !m_synthetic) return true;
        if (!m_synthetic->movePointer(pixelOf(m_dragPoint->x), pixelOf(m_dragPoint->y)) ||
            !m_synthetic->button(1, false)) {
            return false;
        }
        m_synthetic->sync();
        m_dragPoint.reset();
        return true;
    }
    static const char* const kGated[] = {"tap",       "pointer", "move", "click", "rightClick",
                                         "mouseDown", "scroll",  "key",  "text"};
    if (std::find_if(std::begin(kGated), std::end(kGated), [&](const char* t) { return type == t; }) ==
        std::end(kGated)) {
        return false;
    }
    if (!gateOpen()) return false;

    const auto& b = m_bounds;
    bool ok = false;
    if (type == "tap") {
        if (!inRange(input.x, 0, 1, false) || !inRange(input.y, 0, 1, false)) return false;
        const Point point{b.minX() + *input.x * b.width, b.minY() + *input.y * b.height};
        ok = click(point, MouseButton::left);
        if (ok && m_clientCursor) m_clientPointer = point;
    } else if (type == "pointer") {
        if (!m_clientCursor || !inRange(input.x, 0, 1, true) || !inRange(input.y, 0, 1, true)) return false;
        const Point point{std::min(b.minX() + *input.x * b.width, b.maxX() - 1),
                          std::min(b.minY() + *input.y * b.height, b.maxY() - 1)};
        ok = positionPointer(point);
        if (ok) m_clientPointer = point;
    } else if (type == "move") {
        if (!inRange(input.x, -1, 1, true) || !inRange(input.y, -1, 1, true)) return false;
        ok = movePointer(*input.x, *input.y);
    } else if (type == "click" || type == "rightClick") {
        const auto location = pointerLocation();
        if (!location || !b.contains(location->x, location->y)) return false;
        ok = click(*location, type == "click" ? MouseButton::left : MouseButton::right);
    } else if (type == "mouseDown") {
        if (m_dragPoint) return false;
        const auto location = pointerLocation();
        if (!location || !b.contains(location->x, location->y)) return false;
        ok = m_synthetic->movePointer(pixelOf(location->x), pixelOf(location->y)) && m_synthetic->button(1, true);
        if (ok) m_dragPoint = location;
    } else if (type == "scroll") {
        if (m_dragPoint || !inRange(input.x, -1, 1, true) || !inRange(input.y, -1, 1, true)) return false;
        ok = scroll(*input.x, *input.y);
    } else if (type == "key") {
        if (!input.key) return false;
        ok = handleKey(*input.key);
    } else if (type == "text") {
        if (!input.text) return false;
        ok = handleText(*input.text);
    }
    m_synthetic->sync();
    return ok;
}

std::optional<Viewcaster::Point> Viewcaster::pointerLocation() const {
    if (m_clientPointer) return m_clientPointer;
    const auto location = m_synthetic ? m_synthetic->pointerLocation() : std::nullopt;
    if (!location) return std::nullopt;
    return Point{double(location->first), double(location->second)};
}

bool Viewcaster::click(Point point, MouseButton button) {
    if (m_dragPoint) return false;
    const int number = button == MouseButton::left ? 1 : 3;
    return m_synthetic->movePointer(pixelOf(point.x), pixelOf(point.y)) && m_synthetic->button(number, true) &&
           m_synthetic->button(number, false);
}

bool Viewcaster::positionPointer(Point point) {
    // With the button held, the motion is the drag itself.
    if (!m_synthetic->movePointer(pixelOf(point.x), pixelOf(point.y))) return false;
    if (m_dragPoint) m_dragPoint = point;
    return true;
}

bool Viewcaster::movePointer(double dx, double dy) {
    Point start;
    if (m_dragPoint) {
        start = *m_dragPoint;
    } else {
        const auto location = m_synthetic->pointerLocation();
        if (!location) return false;
        start = {double(location->first), double(location->second)};
    }
    const auto& b = m_bounds;
    double x = std::max(b.minX(), start.x + dx * b.width);
    x = std::min(x, b.maxX() - 1);
    double y = std::max(b.minY(), start.y + dy * b.height);
    y = std::min(y, b.maxY() - 1);
    return positionPointer({x, y});
}

bool Viewcaster::scroll(double x, double y) {
    const auto location = pointerLocation();
    if (!location || !m_bounds.contains(location->x, location->y)) return false;
    const long vertical = std::lround(y * kScrollPixels);
    const long horizontal = std::lround(x * kScrollPixels);
    const auto steps = m_wheel.add(vertical, horizontal, WheelSteps::Clock::now());
    return m_synthetic->movePointer(pixelOf(location->x), pixelOf(location->y)) &&
           m_synthetic->wheel(steps.vertical, steps.horizontal);
}

bool Viewcaster::multipleScreens() const { return m_screens && m_screens->monitors().size() >= 2; }

bool Viewcaster::keyboardTargetAvailable() const {
    if (!m_useWorkspace && !multipleScreens()) return true;
    // Keys go to the focused window, which must be on the streamed display.
    return focusedProcessOnSelectedDisplay().has_value();
}

bool Viewcaster::handleKey(const std::string& name) {
    if (name == "switchApp" && (m_useWorkspace || multipleScreens())) return false;
    if (name == "switchInputSource") return switchInputSource();
    if (name.rfind("office:", 0) == 0) return typeOfficeCharacter(name.substr(7));
    for (const auto& key : kNamedKeys) {
        if (name == key.name)
            return keyboardTargetAvailable() && m_synthetic->tapKeysym(key.keysym, SyntheticInput::none, true);
    }
    for (const auto& key : kCommandKeys) {
        if (name == key.name)
            return keyboardTargetAvailable() && m_synthetic->tapKeysym(key.keysym, key.modifiers, true);
    }
    return false;
}

bool Viewcaster::handleText(const std::string& text) {
    if (text.empty() || text.size() > kMaxTextBytes) return false;
    if (unicode::containsControlOrFormat(text)) return false;
    const auto clusters = unicode::graphemeClusters(text);
    if (!clusters) return false;
    for (const auto& cluster : *clusters) {
        if (unicode::utf16Length(cluster) > kMaxClusterUnits) return false;
    }
    for (const auto& cluster : *clusters) {
        if (!keyboardTargetAvailable()) return false;
        for (const char32_t point : unicode::codePoints(cluster)) {
            if (!m_synthetic->typeCodePoint(point)) return false;
        }
    }
    return true;
}

bool Viewcaster::typeOfficeCharacter(const std::string& character) {
    if (character.size() != 1) return false;
    const char original = character[0];
    const char lower = (original >= 'A' && original <= 'Z') ? static_cast<char>(original - 'A' + 'a') : original;
    const auto& codes = officeKeyCodes();
    const auto code = codes.find(lower);
    if (code == codes.end()) return false;
    if (!keyboardTargetAvailable()) return false;
    const auto source = m_synthetic->currentSource();
    if (source && !source->asciiCapable) {
        // The physical key, so that an input method composes it like a key press.
        return m_synthetic->tapKeycode(code->second, original != lower ? SyntheticInput::shift : SyntheticInput::none);
    }
    return m_synthetic->typeCodePoint(static_cast<unsigned char>(original));
}

bool Viewcaster::switchInputSource() {
    if ((m_useWorkspace || multipleScreens()) && !focusedProcessOnSelectedDisplay()) return false;
    const auto current = m_synthetic->currentSource();
    if (!current) return false;
    const auto all = m_synthetic->sources();
    if (all.empty()) return false;
    std::vector<SyntheticInput::Source> candidates;
    for (const auto& source : all) {
        if (source.asciiCapable != current->asciiCapable) candidates.push_back(source);
    }
    if (candidates.empty()) return true;

    std::optional<std::string> preferred;
    if (current->asciiCapable) {
        preferred = m_lastNonASCIISourceID;
    } else {
        const auto ascii = std::find_if(all.begin(), all.end(), [](const auto& s) { return s.asciiCapable; });
        if (ascii != all.end()) preferred = ascii->id;
    }
    auto target = candidates.front();
    if (preferred) {
        const auto match =
            std::find_if(candidates.begin(), candidates.end(), [&](const auto& s) { return s.id == *preferred; });
        if (match != candidates.end()) target = *match;
    }
    if (!m_synthetic->selectSource(target.index)) return false;
    if (!current->asciiCapable) m_lastNonASCIISourceID = current->id;
    return true;
}

std::optional<std::int32_t> Viewcaster::focusedProcessOnSelectedDisplay() const {
    if (!PrivacyGrants::inputControl() || !m_screens) return std::nullopt;
    xcb_connection_t* c = m_screens->connection();
    const xcb_window_t root = m_screens->root();
    XcbReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    if (!focus) return std::nullopt;
    const xcb_window_t window = focus->focus;
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root) return std::nullopt;

    const x11::AtomCache atoms(c);

    // Up to the top-level window, remembering the first process id met on the way.
    std::optional<std::int32_t> pid;
    xcb_window_t topLevel = window;
    for (int depth = 0; depth < 64; ++depth) {
        if (!pid) pid = x11::windowPid(c, atoms, topLevel);
        XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, topLevel), nullptr));
        if (!tree) return std::nullopt;
        if (tree->parent == root || tree->parent == XCB_NONE) break;
        topLevel = tree->parent;
    }
    XcbReply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, topLevel), nullptr));
    XcbReply<xcb_translate_coordinates_reply_t> origin(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, topLevel, root, 0, 0), nullptr));
    std::optional<std::int32_t> result;
    if (geometry && origin && geometry->width > 0 && geometry->height > 0 && pid && *pid > 0) {
        const ScreenRect frame{double(origin->dst_x), double(origin->dst_y), double(geometry->width),
                               double(geometry->height)};
        if (frame.minX() >= m_bounds.minX() && frame.minY() >= m_bounds.minY() && frame.maxX() <= m_bounds.maxX() &&
            frame.maxY() <= m_bounds.maxY()) {
            result = pid;
        }
    }
    return result;
}

}  // namespace vessik
