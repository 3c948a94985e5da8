// Walks the first window of one application over the accessibility layer the window sharing
// uses, as its listing walks: depth first, each group of siblings read at once with what a
// listing reads of every element, and prints "ELEMENTS SECONDS".
//   viewcaster_ax_walk_bench PID [LIMIT]
// Run by bench/viewcaster/run-ax-bench beside a pyatspi walk of the same tree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/accessibility/AccessibleElement.h"
#include "platform/accessibility/AccessibleReading.h"

using vessik::accessibility::Reading;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
    const std::size_t limit = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 600;
    const auto application = vessik::accessibility::applicationOf(pid);
    if (!application) return 1;
    const auto windows = application.children("AXWindows", 64);
    if (windows.elements.empty()) return 1;
    const vessik::accessibility::ReadingScope scope{true, 128, true};
    const auto started = std::chrono::steady_clock::now();
    std::vector<Reading> stack = vessik::accessibility::readAll({windows.elements.front()}, scope);
    std::size_t visited = 0;
    while (!stack.empty() && visited < limit) {
        const Reading reading = std::move(stack.back());
        stack.pop_back();
        ++visited;
        (void)reading.roles();
        (void)reading.string("AXTitle");
        (void)reading.actionNames();
        (void)reading.shown();
        auto children = vessik::accessibility::readAll(reading.children().elements, scope);
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(std::move(*child));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu %.4f\n", visited, seconds);
    return 0;
}
