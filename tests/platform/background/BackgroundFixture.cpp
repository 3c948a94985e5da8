/*
 * Gives the background tests their event loop, a bounded wait that keeps it turning, and shell
 * children whose life can be followed through /proc.
 */
#include "BackgroundFixture.h"

#include <unistd.h>

#include <thread>

#include <QCoreApplication>

#include "common/DetachedProcess.h"

namespace vessik::test {

void ensureApplication() {
    // Static because QCoreApplication keeps referring to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "background_test";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // Checked only after the condition, so even a zero limit tests it once.
        if (std::chrono::steady_clock::now() >= end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

pid_t spawnShell(const std::string& script) {
    DetachedRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", script};
    const auto spawned = spawnDetached(request);
    return spawned ? *spawned : -1;
}

bool hasProcEntry(pid_t pid) { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0; }

}  // namespace vessik::test
