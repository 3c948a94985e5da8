#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "supervision/DesktopObservation.h"
#include "support/LoopbackPort.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

// Starts the stand-in peer runtime the way the supervisor does: the built solotoken, the system's
// node, the fixed environment, output appended to the private runtime log.
namespace vessik::test {

// A state directory prepared as the supervisor prepares it: private folder and log.
struct StateDir {
    TempDir dir;
    std::string peer;
    std::string log;
    StateDir();
    std::string logText() const;
};

// solotoken with the runtime as its child, in a process group of its own; ended on destruction.
class RuntimeProcess {
public:
    RuntimeProcess(const StateDir& state, int port);
    ~RuntimeProcess();
    RuntimeProcess(const RuntimeProcess&) = delete;
    RuntimeProcess& operator=(const RuntimeProcess&) = delete;

    pid_t pid() const { return m_process.pid(); }
    // The exit status as the supervisor sees it, once the process ended within the time.
    std::optional<int> waitExit(std::chrono::milliseconds limit);

private:
    SpawnedProcess m_process;
};

// The first observation that carries a status.
std::optional<DesktopObservation> waitForStatus(const std::string& stateDir, std::chrono::seconds limit);

}  // namespace vessik::test
