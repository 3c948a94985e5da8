#pragma once

#include <optional>
#include <string>
#include <system_error>

namespace vessik {

// The desktop's menu entry for the installed copy, so the user can start it from the menu.
class DesktopEntry {
public:
    DesktopEntry() = delete;

    // "<bundle identifier>.desktop", the name the desktop matches with the application's bus name.
    static constexpr const char* kFileName = "com.tesmor.vessik.connector.desktop";
    static constexpr const char* kIconFile = "Contents/Resources/AppIcon.svg";
    // The window class the application's windows carry.
    static constexpr const char* kWindowClass = "Vessik Connector";

    // The entry's text for the copy at `bundle` (an absolute path); none when the path cannot
    // be written into an entry (a control character, or text that is not UTF-8).
    static std::optional<std::string> text(const std::string& bundle);
    // Writes the entry atomically into `folder` (made when missing).
    static std::error_code write(const std::string& folder, const std::string& bundle);
};

}  // namespace vessik
