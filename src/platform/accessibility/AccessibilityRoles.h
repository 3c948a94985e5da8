#pragma once

#include <string>
#include <string_view>

namespace vessik::accessibility {

// AT-SPI facts of one element that decide the name it goes by. Components speak of elements in
// one vocabulary ("AXButton", "AXWindow", "AXPress"); this is where AT-SPI's words become it.
struct RoleFacts {
    int role = 0;            // AtspiRole
    bool topLevel = false;   // a direct child of its application: one of the application's windows
    bool multiLine = false;  // ATSPI_STATE_MULTI_LINE
    bool modal = false;      // ATSPI_STATE_MODAL
};

// "AXButton", "AXTextField", ... ; "AXUnknown" for roles without a counterpart.
std::string roleName(const RoleFacts& facts);
// "AXStandardWindow" or "AXDialog" for windows, "AXSecureTextField" for password fields, else empty.
std::string subroleName(const RoleFacts& facts);
// "AXPress", "AXIncrement", "AXDecrement"; empty for an action name with no counterpart.
std::string actionName(std::string_view atspiAction);

}  // namespace vessik::accessibility
