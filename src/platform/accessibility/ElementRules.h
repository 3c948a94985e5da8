#pragma once

#include <atspi/atspi-constants.h>

#include <cstdint>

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

}  // namespace vessik::accessibility::rules
