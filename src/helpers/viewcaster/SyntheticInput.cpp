#include "helpers/viewcaster/SyntheticInput.h"

// xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "platform/x11/XcbReply.h"

namespace vessik {

namespace {

constexpr std::size_t kSpareKeys = 8;

// The letter keys of the ANSI layout (evdev key codes), which decide whether a group is Latin.
constexpr std::array<std::uint8_t, 26> kLetterKeys{38, 56, 54, 40, 26, 41, 42, 43, 31, 44, 45, 46, 58,
                                                   57, 32, 33, 24, 27, 39, 28, 30, 55, 25, 53, 29, 52};

}  // namespace

std::unique_ptr<SyntheticInput> SyntheticInput::create(xcb_connection_t* connection, xcb_window_t root) {
    const auto* xtest = xcb_get_extension_data(connection, &xcb_test_id);
    if (!xtest || !xtest->present) return nullptr;
    if (!xkb_x11_setup_xkb_extension(connection, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                     XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, nullptr, nullptr)) {
        return nullptr;
    }
    const std::int32_t device = xkb_x11_get_core_keyboard_device_id(connection);
    if (device < 0) return nullptr;
    std::unique_ptr<SyntheticInput> input(new SyntheticInput(connection, root, device));
    if (!input->m_context || !input->refreshKeymap()) return nullptr;
    return input;
}

SyntheticInput::SyntheticInput(xcb_connection_t* connection, xcb_window_t root, std::int32_t device)
    : m_connection(connection), m_root(root), m_device(device), m_context(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

SyntheticInput::~SyntheticInput() {
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping;
    for (const auto& spare : m_spareKeys) {
        if (spare.keysym == 0) continue;
        if (!mapping) {
            mapping.reset(xcb_get_keyboard_mapping_reply(
                m_connection, xcb_get_keyboard_mapping(m_connection, spare.code, 1), nullptr));
            if (!mapping) break;
        }
        std::vector<xcb_keysym_t> empty(mapping->keysyms_per_keycode, XCB_NO_SYMBOL);
        xcb_change_keyboard_mapping(m_connection, 1, spare.code, mapping->keysyms_per_keycode, empty.data());
    }
    xcb_flush(m_connection);
    if (m_state) xkb_state_unref(m_state);
    if (m_keymap) xkb_keymap_unref(m_keymap);
    if (m_context) xkb_context_unref(m_context);
}

bool SyntheticInput::refreshKeymap() {
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(m_context, m_connection, m_device, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return false;
    xkb_state* state = xkb_x11_state_new_from_device(keymap, m_connection, m_device);
    if (!state) {
        xkb_keymap_unref(keymap);
        return false;
    }
    if (m_state) xkb_state_unref(m_state);
    if (m_keymap) xkb_keymap_unref(m_keymap);
    m_keymap = keymap;
    m_state = state;
    return true;
}

std::optional<std::pair<int, int>> SyntheticInput::pointerLocation() const {
    XcbReply<xcb_query_pointer_reply_t> pointer(
        xcb_query_pointer_reply(m_connection, xcb_query_pointer(m_connection, m_root), nullptr));
    if (!pointer) return std::nullopt;
    return std::pair<int, int>{pointer->root_x, pointer->root_y};
}

bool SyntheticInput::movePointer(int x, int y) {
    return xcbRequestSucceeded(
        m_connection, xcb_test_fake_input_checked(m_connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, m_root,
                                                  static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), 0));
}

bool SyntheticInput::button(int number, bool down) {
    return xcbRequestSucceeded(
        m_connection,
        xcb_test_fake_input_checked(m_connection, down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE,
                                    static_cast<std::uint8_t>(number), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
}

bool SyntheticInput::wheel(int verticalSteps, int horizontalSteps) {
    auto steps = [this](int count, int positive, int negative) {
        const int number = count > 0 ? positive : negative;
        for (int i = 0; i < std::abs(count); ++i) {
            if (!button(number, true) || !button(number, false)) return false;
        }
        return true;
    };
    return steps(verticalSteps, 4, 5) && steps(horizontalSteps, 6, 7);
}

bool SyntheticInput::fakeKey(std::uint8_t code, bool down) {
    return xcbRequestSucceeded(m_connection,
                               xcb_test_fake_input_checked(m_connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                                           XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
}

bool SyntheticInput::tapKeycode(std::uint8_t keycode, unsigned modifiers) {
    std::vector<std::uint8_t> held;
    const std::pair<unsigned, std::uint32_t> modifierKeys[] = {
        {control, XKB_KEY_Control_L}, {alt, XKB_KEY_Alt_L}, {shift, XKB_KEY_Shift_L}};
    for (const auto& [flag, keysym] : modifierKeys) {
        if (!(modifiers & flag)) continue;
        const auto key = findKey(keysym, true);
        if (!key) return false;
        held.push_back(key->code);
    }
    bool ok = true;
    for (auto code : held) ok = fakeKey(code, true) && ok;
    ok = fakeKey(keycode, true) && ok;
    ok = fakeKey(keycode, false) && ok;
    for (auto it = held.rbegin(); it != held.rend(); ++it) ok = fakeKey(*it, false) && ok;
    return ok;
}

bool SyntheticInput::tapKeysym(std::uint32_t keysym, unsigned modifiers, bool anyGroup) {
    if (!refreshKeymap()) return false;
    if (const auto key = findKey(keysym, anyGroup)) {
        return tapKeycode(key->code, modifiers | (key->level == 1 ? shift : none));
    }
    const auto spare = spareKeyFor(keysym);
    return spare && tapKeycode(*spare, modifiers);
}

bool SyntheticInput::typeCodePoint(char32_t codePoint) { return tapKeysym(keysymFor(codePoint), none); }

std::uint32_t SyntheticInput::keysymFor(char32_t codePoint) {
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff)) return codePoint;
    return 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

std::optional<SyntheticInput::Key> SyntheticInput::findKey(std::uint32_t keysym, bool anyGroup) {
    const xkb_layout_index_t group = xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE);
    const xkb_keycode_t first = xkb_keymap_min_keycode(m_keymap),
                        last = std::min<xkb_keycode_t>(xkb_keymap_max_keycode(m_keymap), 255);
    auto search = [&](bool ownGroupOnly) -> std::optional<Key> {
        for (xkb_keycode_t code = std::max<xkb_keycode_t>(first, 8); code <= last; ++code) {
            const xkb_layout_index_t layouts = xkb_keymap_num_layouts_for_key(m_keymap, code);
            if (layouts == 0) continue;
            for (xkb_layout_index_t layout = 0; layout < layouts; ++layout) {
                if (ownGroupOnly && layout != group % layouts) continue;
                for (xkb_level_index_t level = 0; level < 2; ++level) {
                    const xkb_keysym_t* syms = nullptr;
                    const int count = xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, level, &syms);
                    if (count == 1 && syms[0] == keysym) return Key{static_cast<std::uint8_t>(code), level};
                }
            }
        }
        return std::nullopt;
    };
    if (auto key = search(true)) return key;
    if (anyGroup) return search(false);
    return std::nullopt;
}

std::optional<std::uint8_t> SyntheticInput::spareKeyFor(std::uint32_t keysym) {
    auto* c = m_connection;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const std::uint8_t first = setup->min_keycode, last = setup->max_keycode;
    XcbReply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, first, static_cast<std::uint8_t>(last - first + 1)), nullptr));
    if (!mapping || mapping->keysyms_per_keycode == 0) return std::nullopt;
    const int per = mapping->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());

    if (!m_spareKeysFound) {
        m_spareKeysFound = true;
        for (int code = last; code >= first && m_spareKeys.size() < kSpareKeys; --code) {
            const xcb_keysym_t* row = syms + static_cast<std::ptrdiff_t>(code - first) * per;
            if (std::all_of(row, row + per, [](xcb_keysym_t s) { return s == XCB_NO_SYMBOL; })) {
                m_spareKeys.push_back({static_cast<std::uint8_t>(code), 0, 0});
            }
        }
    }
    if (m_spareKeys.empty()) return std::nullopt;

    ++m_uses;
    for (auto& spare : m_spareKeys) {
        const xcb_keysym_t* row = syms + static_cast<std::ptrdiff_t>(spare.code - first) * per;
        if (spare.keysym == keysym && row[0] == keysym) {
            spare.lastUse = m_uses;
            return spare.code;
        }
    }
    auto& oldest = *std::min_element(m_spareKeys.begin(), m_spareKeys.end(),
                                     [](const SpareKey& a, const SpareKey& b) { return a.lastUse < b.lastUse; });
    std::vector<xcb_keysym_t> row(static_cast<std::size_t>(per), keysym);
    if (!xcbRequestSucceeded(
            c, xcb_change_keyboard_mapping_checked(c, 1, oldest.code, static_cast<std::uint8_t>(per), row.data()))) {
        return std::nullopt;
    }
    oldest.keysym = keysym;
    oldest.lastUse = m_uses;
    return oldest.code;
}

bool SyntheticInput::isAsciiCapable(std::uint32_t layout) const {
    for (const auto code : kLetterKeys) {
        if (layout >= xkb_keymap_num_layouts_for_key(m_keymap, code)) return false;
        const xkb_keysym_t* syms = nullptr;
        if (xkb_keymap_key_get_syms_by_level(m_keymap, code, layout, 0, &syms) != 1) return false;
        if (syms[0] < XKB_KEY_a || syms[0] > XKB_KEY_z) return false;
    }
    return true;
}

std::vector<SyntheticInput::Source> SyntheticInput::sources() {
    std::vector<Source> result;
    if (!refreshKeymap()) return result;
    const xkb_layout_index_t count = xkb_keymap_num_layouts(m_keymap);
    for (xkb_layout_index_t layout = 0; layout < count; ++layout) {
        const char* name = xkb_keymap_layout_get_name(m_keymap, layout);
        result.push_back({layout, name ? name : "", isAsciiCapable(layout)});
    }
    return result;
}

std::optional<SyntheticInput::Source> SyntheticInput::currentSource() {
    const auto all = sources();
    if (all.empty()) return std::nullopt;
    const xkb_layout_index_t group = xkb_state_serialize_layout(m_state, XKB_STATE_LAYOUT_EFFECTIVE);
    if (group >= all.size()) return std::nullopt;
    return all[group];
}

bool SyntheticInput::selectSource(std::uint32_t index) {
    return xcbRequestSucceeded(m_connection,
                               xcb_xkb_latch_lock_state_checked(m_connection, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1,
                                                                static_cast<std::uint8_t>(index), 0, 0, 0));
}

void SyntheticInput::sync() const {
    XcbReply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

}  // namespace vessik
