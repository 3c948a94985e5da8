/*
 * Translates AT-SPI roles and action names into the AX-style names used for elements. roleName and
 * subroleName read the same facts and are meant to be used as a pair: for a top-level object the
 * role is just the window, and the subrole tells a dialog from a standard window. actionName works
 * independently on text. Everything is a pure lookup over constant tables.
 */
#include "platform/accessibility/AccessibilityRoles.h"

#include <atspi/atspi.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace vessik::accessibility {

namespace {

// The one table from AT-SPI roles to element roles (docs/accessibility.md lists it).
constexpr std::array<std::pair<AtspiRole, const char*>, 35> kRoles{{
    {ATSPI_ROLE_PUSH_BUTTON, "AXButton"},
    {ATSPI_ROLE_TOGGLE_BUTTON, "AXCheckBox"},
    {ATSPI_ROLE_CHECK_BOX, "AXCheckBox"},
    {ATSPI_ROLE_RADIO_BUTTON, "AXRadioButton"},
    {ATSPI_ROLE_PAGE_TAB, "AXRadioButton"},
    {ATSPI_ROLE_ENTRY, "AXTextField"},
    {ATSPI_ROLE_PASSWORD_TEXT, "AXSecureTextField"},
    {ATSPI_ROLE_SLIDER, "AXSlider"},
    {ATSPI_ROLE_SCROLL_BAR, "AXScrollBar"},
    {ATSPI_ROLE_LABEL, "AXStaticText"},
    {ATSPI_ROLE_STATIC, "AXStaticText"},
    {ATSPI_ROLE_CAPTION, "AXStaticText"},
    {ATSPI_ROLE_MENU, "AXMenu"},
    {ATSPI_ROLE_POPUP_MENU, "AXMenu"},
    {ATSPI_ROLE_MENU_BAR, "AXMenuBar"},
    {ATSPI_ROLE_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_CHECK_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_RADIO_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_TEAROFF_MENU_ITEM, "AXMenuItem"},
    {ATSPI_ROLE_DIALOG, "AXDialog"},
    {ATSPI_ROLE_ALERT, "AXDialog"},
    {ATSPI_ROLE_FILE_CHOOSER, "AXDialog"},
    {ATSPI_ROLE_COMBO_BOX, "AXPopUpButton"},
    {ATSPI_ROLE_SPIN_BUTTON, "AXIncrementor"},
    {ATSPI_ROLE_PROGRESS_BAR, "AXProgressIndicator"},
    {ATSPI_ROLE_LIST, "AXList"},
    {ATSPI_ROLE_LIST_BOX, "AXList"},
    {ATSPI_ROLE_LIST_ITEM, "AXCell"},
    {ATSPI_ROLE_TABLE, "AXTable"},
    {ATSPI_ROLE_TABLE_CELL, "AXCell"},
    {ATSPI_ROLE_TREE, "AXOutline"},
    {ATSPI_ROLE_PAGE_TAB_LIST, "AXTabGroup"},
    {ATSPI_ROLE_SCROLL_PANE, "AXScrollArea"},
    {ATSPI_ROLE_IMAGE, "AXImage"},
    {ATSPI_ROLE_LINK, "AXLink"},
}};

// Containers that share one name, consulted only after kRoles has no match. A frame gets here only
// when it is not top-level.
constexpr std::array<AtspiRole, 6> kGroups{ATSPI_ROLE_PANEL,    ATSPI_ROLE_FILLER,     ATSPI_ROLE_FRAME,
                                           ATSPI_ROLE_TOOL_BAR, ATSPI_ROLE_STATUS_BAR, ATSPI_ROLE_SECTION};

// The same three roles map to AXDialog in kRoles; keep both in step, or a dialog would be classed
// differently when nested and when top-level.
bool isDialog(int role) {
    return role == ATSPI_ROLE_DIALOG || role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER;
}

}  // namespace

std::string roleName(const RoleFacts& facts) {
    // Whatever role the toolkit gives its top-level object, it is one of the application's windows.
    if (facts.topLevel) return "AXWindow";
    // Text is decided here, not in kRoles, because its name depends on multiLine as well as on the
    // role.
    if (facts.role == ATSPI_ROLE_TEXT) return facts.multiLine ? "AXTextArea" : "AXTextField";
    // The array size of kRoles must match its rows: a spare row would hold a null name, from which
    // no std::string may be built.
    for (const auto& [role, name] : kRoles) {
        if (role == facts.role) return name;
    }
    if (std::find(kGroups.begin(), kGroups.end(), facts.role) != kGroups.end()) return "AXGroup";
    return "AXUnknown";
}

std::string subroleName(const RoleFacts& facts) {
    // The condition groups as (isDialog or modal), so a modal frame is also a dialog. A top-level
    // object returns here whatever its role.
    if (facts.topLevel) return isDialog(facts.role) || facts.modal ? "AXDialog" : "AXStandardWindow";
    if (facts.role == ATSPI_ROLE_PASSWORD_TEXT) return "AXSecureTextField";
    return {};
}

std::string actionName(std::string_view atspiAction) {
    std::string lower(atspiAction);
    // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
    // which is undefined.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Whole names are compared, not prefixes: "Click" becomes "click" and gives AXPress, while
    // "click here" matches nothing and gives the empty string.
    if (lower == "press" || lower == "click" || lower == "activate" || lower == "toggle") return "AXPress";
    if (lower == "increase" || lower == "increment") return "AXIncrement";
    if (lower == "decrease" || lower == "decrement") return "AXDecrement";
    return {};
}

}  // namespace vessik::accessibility
