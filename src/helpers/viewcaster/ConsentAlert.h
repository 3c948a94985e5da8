#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vessik {

// viewcaster's modal alert: a message, an optional informative text, an optional pop-up list and
// a row of buttons in the given order. The first button is the default (Return) and the escape
// button, so the default never grants anything. The window title is the message, which lets
// the window manager (and a test) name the window. Needs a running QApplication.
class ConsentAlert {
public:
    struct Content {
        std::string message;
        std::string informative;           // empty: none
        std::vector<std::string> choices;  // the pop-up's items; empty: no pop-up
        std::vector<std::string> buttons;  // at least one
        std::string note;                  // shown in full below the pop-up, wrapped; empty: none
    };
    struct Answer {
        int button = 0;   // index into `buttons`; 0 when the window was closed
        int choice = -1;  // the pop-up's selected index; -1 without one
    };

    // Shows the alert in front, calls `shown` once it is on screen, then runs it modally.
    static Answer run(const Content& content, const std::function<void()>& shown = {});
};

}  // namespace vessik
