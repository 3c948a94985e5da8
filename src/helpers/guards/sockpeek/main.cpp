// sockpeek: tells the port-recovery script who a process is and whether it listens on a TCP
// port, and on request ends it; see Arguments.h for the command line. It acts only on a process
// of the same user whose identity the caller named, re-checked immediately before the signal.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>

#include "common/JsonLine.h"
#include "common/Pidfd.h"
#include "common/Sysexits.h"
#include "common/UniqueFd.h"
#include "helpers/guards/sockpeek/Arguments.h"
#include "helpers/guards/sockpeek/Listening.h"
#include "helpers/guards/sockpeek/ProcessNames.h"
#include "platform/proc/ProcFs.h"

namespace {

using namespace vessik;
using namespace vessik::sockpeek;

int answer(const JsonLine& line) {
    writeLine(STDOUT_FILENO, line.text());
    return kExitOk;
}

int absent() { return answer(JsonLine().add("state", "absent")); }

int unavailable(const char* reason) { return answer(JsonLine().add("state", "unavailable").add("reason", reason)); }

// Only the kernel can say that a pid is unused: /proc may hide another user's living processes
// (hidepid), and the signal-0 probe tells "no such process" apart from "not yours".
bool kernelKnowsNoSuchProcess(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Same effective owner and start time: the identity the caller named, or the one read before.
bool sameOwnerAndStart(const proc::ProcessSnapshot& snapshot, uint64_t uid, uint64_t sec, uint64_t usec) {
    return snapshot.identity.startSeconds >= 0 && snapshot.identity.startMicroseconds >= 0 &&
           static_cast<uint64_t>(snapshot.effectiveUid) == uid &&
           static_cast<uint64_t>(snapshot.identity.startSeconds) == sec &&
           static_cast<uint64_t>(snapshot.identity.startMicroseconds) == usec;
}

// Pins the process, re-reads it, and signals it only when owner, start time and (where asked)
// the listening socket are unchanged.
bool signalChecked(const proc::ProcFs& procfs, const proc::ProcessSnapshot& first, const Arguments& arguments) {
    if (first.effectiveUid != ::getuid()) return false;
    const UniqueFd pidfd = pidfdOpen(arguments.pid);
    if (!pidfd) return false;
    const auto again = procfs.snapshot(arguments.pid);
    if (!again || again->identity != first.identity ||
        !sameOwnerAndStart(*again, first.effectiveUid, static_cast<uint64_t>(first.identity.startSeconds),
                           static_cast<uint64_t>(first.identity.startMicroseconds))) {
        return false;
    }
    if (needsListening(arguments.action) && listensOn(procfs, arguments.pid, arguments.port) != true) return false;
    const bool kill = arguments.action == Action::kill || arguments.action == Action::finishKill;
    return !pidfdSendSignal(pidfd.get(), kill ? SIGKILL : SIGTERM);
}

}  // namespace

int main(int argc, char** argv) {
    const auto arguments = parseArguments(argc, argv);
    if (!arguments) return kExitUsage;

    const proc::ProcFs procfs;
    const auto snapshot = procfs.snapshot(arguments->pid);
    if (!snapshot) {
        if (kernelKnowsNoSuchProcess(arguments->pid) || procfs.showsEndedProcess(arguments->pid)) return absent();
        return unavailable("PROCESS_INSPECTION_DENIED");
    }

    if (arguments->action != Action::none &&
        !sameOwnerAndStart(*snapshot, arguments->uid, arguments->startedSec, arguments->startedUsec)) {
        return arguments->action == Action::status ? absent() : kExitTempFail;
    }

    const auto listening = listensOn(procfs, arguments->pid, arguments->port);
    const bool finishing = arguments->action == Action::finishTerminate || arguments->action == Action::finishKill;
    if (listening != true && arguments->action != Action::status && !finishing) {
        if (signals(arguments->action)) return kExitTempFail;
        return listening.has_value() ? absent() : unavailable("SOCKET_INSPECTION_UNAVAILABLE");
    }

    bool signaled = false;
    if (signals(arguments->action)) {
        if (!signalChecked(procfs, *snapshot, *arguments)) return kExitTempFail;
        signaled = true;
    }

    const std::string executable = snapshot->executable.value_or(std::string());
    return answer(JsonLine()
                      .add("state", "present")
                      .add("pid", static_cast<int64_t>(snapshot->identity.pid))
                      .add("port", static_cast<int64_t>(arguments->port))
                      .add("uid", static_cast<uint64_t>(snapshot->effectiveUid))
                      .add("startedSec", snapshot->identity.startSeconds)
                      .add("startedUsec", static_cast<int64_t>(snapshot->identity.startMicroseconds))
                      .add("canSignal", snapshot->effectiveUid == ::getuid())
                      .add("signaled", signaled)
                      .add("listening", listening == true)
                      .add("processName", processName(snapshot->executable, snapshot->command))
                      .add("applicationName", applicationName(executable)));
}
