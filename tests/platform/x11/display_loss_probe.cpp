// Stands in for a Qt program on its own X connection: prints "ready", then ends as the toolkit
// would: exit(1) once the connection breaks, exit(3) when standard input closes. The display-loss
// hook prints "lost".
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/x11/DisplayLoss.h"
#include "platform/x11/X11Connection.h"

namespace {

void say(const char* line, std::size_t size) {
    if (::write(STDOUT_FILENO, line, size) < 0) ::_exit(9);
}

void onLost() { say("lost\n", 5); }

}  // namespace

int main() {
    auto display = vessik::x11::Connection::open();
    if (!display) return 2;
    vessik::x11::DisplayLoss::install(display->get(), &onLost);
    say("ready\n", 6);
    pollfd waiters[2] = {{xcb_get_file_descriptor(display->get()), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        if (::poll(waiters, 2, -1) < 0) continue;
        while (xcb_generic_event_t* event = xcb_poll_for_event(display->get())) std::free(event);
        if (display->broken()) std::exit(1);
        char byte = 0;
        if ((waiters[1].revents & (POLLIN | POLLHUP)) && ::read(STDIN_FILENO, &byte, 1) <= 0) std::exit(3);
    }
}
