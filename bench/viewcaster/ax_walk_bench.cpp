// Walks the first window of one application over the accessibility layer the window sharing
// uses, reading for every element what a listing reads, and prints "ELEMENTS SECONDS".
//   viewcaster_ax_walk_bench PID [LIMIT]
// Run by bench/viewcaster/run-ax-bench beside a pyatspi walk of the same tree.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/accessibility/AccessibleElement.h"

using vessik::accessibility::Element;

int main(int argc, char** argv) {
    if (argc < 2) return 64;
    const pid_t pid = static_cast<pid_t>(std::atoi(argv[1]));
    const std::size_t limit = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 600;
    const auto application = vessik::accessibility::applicationOf(pid);
    if (!application) return 1;
    const auto windows = application.children("AXWindows", 64);
    if (windows.elements.empty()) return 1;
    const auto started = std::chrono::steady_clock::now();
    std::vector<Element> stack{windows.elements.front()};
    std::size_t visited = 0;
    while (!stack.empty() && visited < limit) {
        const Element element = std::move(stack.back());
        stack.pop_back();
        ++visited;
        (void)element.roles();
        (void)element.string("AXTitle");
        (void)element.string("AXDescription");
        (void)element.string("AXIdentifier");
        (void)element.boolean("AXEnabled");
        (void)element.actionNames();
        auto children = element.children("AXChildren", 128);
        for (auto child = children.elements.rbegin(); child != children.elements.rend(); ++child) {
            stack.push_back(std::move(*child));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%zu %.4f\n", visited, seconds);
    return 0;
}
