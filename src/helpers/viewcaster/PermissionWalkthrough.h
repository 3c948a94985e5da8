#pragma once

#include <string>
#include <vector>

#include "common/UniqueFd.h"

namespace vessik {

class X11Screens;

// The guided walk through viewcaster's two permissions (screen recording, input control): one
// modal alert that names what is missing and offers one button per missing permission. X11 has
// no privacy permissions of its own, so pressing a permission's button is the user's explicit
// grant, written to the grant record (PrivacyGrants); a last button revokes what is granted.
// One walkthrough per user at a time, by a lock file in $XDG_RUNTIME_DIR.
class PermissionWalkthrough {
public:
    enum class Word { none, screen, input };
    enum class Action { close, grantScreen, grantInput, revoke };

    struct Alert {
        std::string message;
        std::string informative;  // empty: none
        std::vector<std::string> buttons;
        std::vector<Action> actions;  // one per button
    };

    // The word after "--system-permissions": only with exactly two arguments.
    static Word modeWord(const std::vector<std::string>& args);
    // The alert for what the word asks about and what is granted now (Chinese source texts).
    static Alert alertFor(Word word, bool screenGranted, bool inputGranted);
    // The user-visible name of the input-control permission.
    static const char* controlPermissionName();

    // "vessik-desktop-permissions.lock" in $XDG_RUNTIME_DIR, opened and locked exclusively;
    // invalid when there is no such folder, the file is unsafe (not ours, not regular, group or
    // other bits, extra links) or another walkthrough holds it.
    static UniqueFd acquireLock();

    // The whole walkthrough, under a running QApplication; returns the exit status (always 0).
    // `args` are the arguments after the program path.
    static int run(const std::vector<std::string>& args, X11Screens* screens);
};

}  // namespace vessik
