#pragma once

#include <atspi/atspi-constants.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/AccessibleElement.h"

// AT-SPI facts as the element reads understand them, shared by Element and Reading so that a
// single read and a walk's reading answer alike. Internal to the accessibility layer.
namespace vessik::accessibility::rules {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
// Every application object sits at this path of its own connection.
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";

inline bool isTextRole(int role) { return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY; }
inline bool isStepperRole(int role) { return role == ATSPI_ROLE_SLIDER || role == ATSPI_ROLE_SCROLL_BAR; }
inline bool isToggleRole(int role) {
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_RADIO_BUTTON ||
           role == ATSPI_ROLE_PAGE_TAB;
}
inline bool isStaticTextRole(int role) {
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
}

inline bool stateSet(std::uint64_t states, int state) { return (states >> state) & 1U; }

// A check box's, radio button's or page tab's number: 2 indeterminate, 1 on, else 0.
inline double toggleNumber(int role, std::uint64_t states) {
    if (stateSet(states, ATSPI_STATE_INDETERMINATE)) return 2.0;
    const bool on = stateSet(states, ATSPI_STATE_CHECKED) ||
                    (role == ATSPI_ROLE_PAGE_TAB && stateSet(states, ATSPI_STATE_SELECTED));
    return on ? 1.0 : 0.0;
}

// Usable: GTK 4 sets "sensitive" on a control it would act on but never "enabled"; GTK 3 and
// Qt 5 set both or neither; a toolkit that sets only "enabled" counts by that.
inline bool usable(std::uint64_t states) {
    return stateSet(states, ATSPI_STATE_SENSITIVE) || stateSet(states, ATSPI_STATE_ENABLED);
}

// What an application's toolkit says of itself (Application.ToolkitName and Version).
struct Toolkit {
    bool gtk = false;
    int major = 0;
    // GTK 4 gives every frame relative to its window, sets "visible" where the others set
    // "showing" (also on the pages of a stack nobody sees) and names an element without a label
    // after its widget class.
    bool windowRelative() const { return gtk && major >= 4; }
};
// Asked once per application connection (a unique bus name never changes hands), all unknown
// ones at once; unanswered ones are asked again next time. Defined with Element.
void learnToolkits(const std::vector<std::string>& busNames);
// What was learnt; nullopt when not (yet) known.
std::optional<Toolkit> knownToolkit(const std::string& busName);

// A place the user can see: more than one pixel each way, and some of it inside `area` (the
// window's own frame, in the same coordinates) when that is known. GTK 3 gives the controls of a
// collapsed expander 1x1 and rows scrolled out of a tree view the place (-2^31, -2^31).
inline bool placed(const Rect& frame, const std::optional<Rect>& area) {
    if (!(frame.width > 1 && frame.height > 1)) return false;
    if (!area) return true;
    return frame.x < area->x + area->width && area->x < frame.x + frame.width && frame.y < area->y + area->height &&
           area->y < frame.y + frame.height;
}

// Where the hit test of an element is asked: the middle of its frame.
inline std::pair<int, int> middle(const Rect& frame) {
    return {static_cast<int>(frame.x + frame.width / 2), static_cast<int>(frame.y + frame.height / 2)};
}

// On screen as the user sees the window: "showing" (GTK 4: "visible"), and, for an element with
// a place of its own, that place seen inside the window. GTK 4 keeps the pages of a stack nobody
// sees "visible" with the size they last had; only its hit test (Component.Contains at the
// element's middle, `hit`) knows they are no longer on screen. Something without a place of its
// own (a GTK 4 stack page object) counts by its state.
inline bool shown(std::uint64_t states, bool windowRelative, bool hasComponent, const std::optional<Rect>& frame,
                  std::optional<bool> hit, const std::optional<Rect>& area) {
    if (!stateSet(states, windowRelative ? ATSPI_STATE_VISIBLE : ATSPI_STATE_SHOWING)) return false;
    if (!hasComponent) return true;
    if (!frame || !placed(*frame, area)) return false;
    return !windowRelative || hit == true;
}

// The name as the user reads it. GTK 4 names a button after its label twice ("7 7", with the
// mnemonic's underline in the first: "_Add World Clock Add World Clock") and an element without
// any label after its widget class ("GtkMenuButton", "AdwGizmo", a GJS class "Gjs_SidebarRow"),
// which no user reads: such a name counts as none.
std::optional<std::string> readableName(std::optional<std::string> name, bool windowRelative);

}  // namespace vessik::accessibility::rules
