/*
 * Finds running copies by reading each process's executable and its bundle's Info.plist, and keeps
 * the process identity from that snapshot so that later checks and signals are not misled by a
 * reused pid.
 */
#include "updates/RunningApplications.h"

#include <signal.h>
#include <unistd.h>

#include "platform/bundle/MainBundle.h"

namespace vessik {

std::vector<RunningApplication> runningApplications(const std::string& bundleIdentifier) {
    const proc::ProcFs procfs;
    const uid_t user = ::getuid();
    std::vector<RunningApplication> found;
    for (const pid_t pid : procfs.processes()) {
        const auto process = procfs.snapshot(pid);
        // A process can end between the listing and its snapshot, and is then skipped.
        if (!process || process->identity.uid != user || !process->executable) continue;
        const auto bundle = MainBundle::fromExecutable(*process->executable);
        if (!bundle || bundle->infoString("CFBundleIdentifier") != bundleIdentifier) continue;
        const std::string name = process->executable->substr(process->executable->rfind('/') + 1);
        // Drops other executables, such as helpers, that resolve to the same bundle.
        if (bundle->infoString("CFBundleExecutable") != name) continue;
        found.push_back(RunningApplication{process->identity, bundle->bundlePath()});
    }
    return found;
}

bool hasTerminated(const RunningApplication& application) { return !proc::ProcFs().matches(application.process); }

bool askToQuit(const RunningApplication& application) {
    return proc::signalProcess(proc::ProcFs(), application.process, SIGTERM) == 0;
}

}  // namespace vessik
