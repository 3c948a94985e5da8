#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/Result.h"

// Starts a program that must outlive its starter: a session of its own, no controlling
// terminal, never owned by a runner that would end it. The caller still reaps it.
namespace vessik {

struct DetachedRequest {
    std::string program;                                  // absolute path; no PATH search
    std::vector<std::string> arguments;                   // argv[1...]; argv[0] is `program`
    std::optional<std::vector<std::string>> environment;  // nullopt inherits ours
    std::optional<std::string> workingDirectory;
    int standardOutput = -1;  // a descriptor, or -1 for /dev/null
    int standardError = -1;
};

// The child's pid, or the errno of the failed spawn (a missing program among them). Standard
// input is /dev/null; no descriptor beyond 0..2 is inherited; signal mask and the usual
// dispositions start at their defaults.
Result<pid_t, int> spawnDetached(const DetachedRequest& request);

}  // namespace vessik
