#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proc/ProcFs.h"

namespace vessik {

// A running copy of an application: one of this user's processes whose executable is the main
// executable of a bundle. Its launch date is the process's start time.
struct RunningApplication {
    proc::ProcessIdentity process;
    std::string bundle;

    pid_t pid() const { return process.pid; }
    bool sameLaunch(const RunningApplication& other) const {
        return process.startSeconds == other.process.startSeconds &&
               process.startMicroseconds == other.process.startMicroseconds;
    }
};

// This user's processes, in the order the system lists them, whose executable is the
// "CFBundleExecutable" in "Contents/MacOS" of a bundle whose Info.plist claims `bundleIdentifier`.
// Whether one is a genuine copy is not asked here.
std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier);

// True once the process is no longer the one named (ended, a zombie, or its pid reused).
bool hasTerminated(const RunningApplication& application);

// The polite quit: SIGTERM, through a pidfd pinned to this very process. False when it has
// already gone.
bool askToQuit(const RunningApplication& application);

}  // namespace vessik
