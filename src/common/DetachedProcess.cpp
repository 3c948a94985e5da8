#include "common/DetachedProcess.h"

#include <fcntl.h>

#include <cerrno>
#include <spawn.h>
#include <unistd.h>

#include "common/SpawnSetup.h"
#include "common/UniqueFd.h"

namespace vessik {

namespace {

int addOutput(posix_spawn_file_actions_t* actions, int fd, int target) {
    if (fd < 0) return ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    return ::posix_spawn_file_actions_adddup2(actions, fd, target);
}

}  // namespace

Result<pid_t, int> spawnDetached(const DetachedRequest& request) {
    spawn::SpawnSetup setup;
    if (!setup.ready()) return Failure(ENOMEM);
    // Outputs given as 0..2 would be overwritten by the earlier dup2 steps: move them up first.
    int output = request.standardOutput;
    int error = request.standardError;
    UniqueFd movedOutput, movedError;
    if (output >= 0 && output <= STDERR_FILENO) {
        movedOutput.reset(::fcntl(output, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        output = movedOutput.get();
    }
    if (error >= 0 && error <= STDERR_FILENO) {
        movedError.reset(::fcntl(error, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        error = movedError.get();
    }
    if ((request.standardOutput >= 0 && output < 0) || (request.standardError >= 0 && error < 0)) return Failure(errno);

    auto* actions = setup.actions();
    int rc = ::posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    rc = rc ? rc : addOutput(actions, output, STDOUT_FILENO);
    rc = rc ? rc : addOutput(actions, error, STDERR_FILENO);
    rc = rc ? rc : ::posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
    if (request.workingDirectory)
        rc = rc ? rc : ::posix_spawn_file_actions_addchdir_np(actions, request.workingDirectory->c_str());

    rc = rc ? rc : setup.startWithCleanSignals(POSIX_SPAWN_SETSID);
    if (rc != 0) return Failure(rc);

    pid_t pid = -1;
    rc = setup.spawn(pid, request.program, request.arguments, request.environment);
    if (rc != 0) return Failure(rc);
    return pid;
}

}  // namespace vessik
