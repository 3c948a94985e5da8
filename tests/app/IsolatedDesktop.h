#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/SpawnedProcess.h"

// Copies of the application started the way a desktop starts them, each test in a PID namespace
// with a session bus of its own: every copy scans the processes it can see, and a test must
// neither see nor end the copies of other tests running at the same time. Everything in it dies
// with it.
namespace vessik::test {

class IsolatedDesktop {
public:
    IsolatedDesktop();

    bool ready() const { return m_init > 0 && !m_bus.empty(); }
    // The address of the desktop's session bus.
    const std::string& bus() const { return m_bus; }

    // Starts `program` inside the desktop with `home` as its home folder, the X display of the
    // test and the application's info logging; `extra` adds to (or overrides) that environment.
    std::unique_ptr<SpawnedProcess> start(const std::string& program, const std::string& home, bool keepErrors = false,
                                          const std::vector<std::string>& extra = {});
    // Runs a command inside the desktop's namespaces and returns its exit status.
    int run(const std::vector<std::string>& command);

    bool holds(pid_t pid) const;
    // Living processes of this desktop that run `executable`.
    std::vector<pid_t> running(const std::string& executable) const;
    // The executables of this desktop's living processes, one a line, for a failure message.
    std::string processes() const;
    // Whether a living process of this desktop has `inner` as its pid there (status files name
    // processes by that pid).
    bool holdsInnerPid(const std::string& inner) const;

private:
    std::unique_ptr<SpawnedProcess> m_holder;
    pid_t m_init = -1;
    std::string m_bus;
};

// The pid that the process has inside its namespace, which is what its windows and the
// desktop's bus name.
std::string innerPid(pid_t pid);
// Whether the process shows a mapped top-level window of the application.
bool showsWindow(pid_t pid);
// Whether some process holds the installed copy's interface lock below `home`.
bool interfaceLockHeld(const std::string& home);
// The runtime's pid (inside the desktop) from its status file below `home`.
std::optional<pid_t> runtimeOf(const std::string& home);

}  // namespace vessik::test
