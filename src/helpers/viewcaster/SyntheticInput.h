#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xkb_context;
struct xkb_keymap;
struct xkb_state;

namespace vessik {

// Synthetic pointer and keyboard events on X11 through XTest, and the keyboard's input sources
// as XKB groups. Keys are found by keysym in the keyboard's current group; a keysym the
// keyboard does not have is put on a spare key code for the moment (a few spare codes take
// turns, so a client still reading an earlier key finds its symbol), and every spare code is
// cleared again when this object goes away.
class SyntheticInput {
public:
    enum Modifier : unsigned { none = 0, shift = 1, control = 2, alt = 4 };

    struct Source {
        std::uint32_t index = 0;
        std::string id;            // the layout's name
        bool asciiCapable = true;  // its letter keys give the Latin letters
    };

    // Null when XTest or XKB is missing. Uses (does not own) the connection.
    static std::unique_ptr<SyntheticInput> create(xcb_connection_t* connection, xcb_window_t root);
    ~SyntheticInput();
    SyntheticInput(const SyntheticInput&) = delete;
    SyntheticInput& operator=(const SyntheticInput&) = delete;

    // The system cursor, in root pixels.
    std::optional<std::pair<int, int>> pointerLocation() const;
    bool movePointer(int x, int y);
    bool button(int number, bool down);
    // Wheel steps at the pointer: positive vertical is up, positive horizontal is left.
    bool wheel(int verticalSteps, int horizontalSteps);

    // Down and up of the key that gives `keysym` in the current group, with exactly the given
    // modifiers held around it. `anyGroup` also accepts the key from another group (shortcuts).
    bool tapKeysym(std::uint32_t keysym, unsigned modifiers, bool anyGroup = false);
    bool tapKeycode(std::uint8_t keycode, unsigned modifiers);
    // Types one Unicode scalar value.
    bool typeCodePoint(char32_t codePoint);

    std::vector<Source> sources();
    std::optional<Source> currentSource();
    bool selectSource(std::uint32_t index);

    // Waits until the server has handled every request sent so far.
    void sync() const;

    static std::uint32_t keysymFor(char32_t codePoint);

private:
    SyntheticInput(xcb_connection_t* connection, xcb_window_t root, std::int32_t device);
    bool refreshKeymap();
    struct Key {
        std::uint8_t code = 0;
        unsigned level = 0;
    };
    std::optional<Key> findKey(std::uint32_t keysym, bool anyGroup);
    std::optional<std::uint8_t> spareKeyFor(std::uint32_t keysym);
    bool fakeKey(std::uint8_t code, bool down);
    bool isAsciiCapable(std::uint32_t layout) const;

    xcb_connection_t* m_connection;
    xcb_window_t m_root;
    std::int32_t m_device;
    xkb_context* m_context = nullptr;
    xkb_keymap* m_keymap = nullptr;
    xkb_state* m_state = nullptr;

    struct SpareKey {
        std::uint8_t code = 0;
        std::uint32_t keysym = 0;
        std::uint64_t lastUse = 0;
    };
    std::vector<SpareKey> m_spareKeys;
    bool m_spareKeysFound = false;
    std::uint64_t m_uses = 0;
};

}  // namespace vessik
