#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/DetachedProcess.h"
#include "common/Result.h"
#include "common/UniqueFd.h"

// Everything a launch of the runtime needs before solotoken starts: the private state folders,
// the runtime log opened and judged on its descriptor, solotoken's command line and environment.
namespace vessik {

struct RuntimeLaunch {
    // Why no launch was prepared: a refusal with its own message, or a failed call.
    struct Problem {
        enum class Kind {
            stateUnsafe,       // the state folder is not a private folder of ours
            peerFolderUnsafe,  // nor is "peer-direct-v1"
            logUnsafe,         // nor is the runtime log a private regular file
            failed,            // a call failed with `error`
        };
        Kind kind = Kind::failed;
        int error = 0;
        const char* step = "";  // which file or call, for the log (never a path)
        // The folder that could not be written, when that is what failed; for the user only.
        std::string folder;
    };

    UniqueFd log;             // the runtime log, open for appending; closed by the caller after the spawn
    uint64_t logOffset = 0;   // its size when opened: where this launch's output begins
    DetachedRequest request;  // solotoken, writing into `log`

    // Creates what is missing (mode 0700 folders, a 0600 log), checks what exists, and that the
    // runtime's folder takes new data (a full disk fails here, not as a runtime that never reports).
    static Result<RuntimeLaunch, Problem> prepare(const std::string& runtimeFolder, const std::string& stateDirectory,
                                                  std::vector<std::string> baseEnvironment);

    // The runtime's environment: the base one with the fixed entries set.
    static std::vector<std::string> environment(std::vector<std::string> base, const std::string& stateDirectory);
    // This process's own environment.
    static std::vector<std::string> processEnvironment();
};

}  // namespace vessik
