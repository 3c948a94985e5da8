#include "supervision/RuntimeLaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/Environment.h"
#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"
#include "common/WriteAll.h"
#include "supervision/ConnectorStatusFile.h"

namespace vessik {

namespace {

using Kind = RuntimeLaunch::Problem::Kind;

constexpr const char* kRuntimePath = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";

Failure<RuntimeLaunch::Problem> failed(const char* step, int error = errno) {
    return Failure(RuntimeLaunch::Problem{Kind::failed, error, step, {}});
}

Failure<RuntimeLaunch::Problem> refused(Kind kind, const char* step) {
    return Failure(RuntimeLaunch::Problem{kind, 0, step, {}});
}

Failure<RuntimeLaunch::Problem> notWritable(const char* step, const std::string& folder, int error = errno) {
    return Failure(RuntimeLaunch::Problem{Kind::failed, error, step, folder});
}

// One block written and flushed into an unnamed file of `folder`: 0, or the errno that says
// why the folder takes no data. The file never has a name, so nothing is left behind.
int writeCheck(const std::string& folder) {
    const UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!file) return errno == EOPNOTSUPP || errno == EISDIR ? 0 : errno;  // no unnamed files there: not checked
    const std::string block(4096, '\0');
    if (!writeAll(file.get(), block) || ::fsync(file.get()) != 0) return errno;
    return 0;
}

}  // namespace

std::vector<std::string> RuntimeLaunch::processEnvironment() { return currentEnvironment(); }

std::vector<std::string> RuntimeLaunch::environment(std::vector<std::string> base, const std::string& stateDirectory) {
    setEnvironmentEntry(base, "PATH", kRuntimePath);
    setEnvironmentEntry(base, "VESSIK_STATE_DIR", stateDirectory);
    setEnvironmentEntry(base, "VESSIK_INPUT_TUI_V1", "1");
    setEnvironmentEntry(base, "VESSIK_REALTIME_READ_V1", "1");
    return base;
}

Result<RuntimeLaunch, RuntimeLaunch::Problem> RuntimeLaunch::prepare(const std::string& runtime,
                                                                     const std::string& directory,
                                                                     std::vector<std::string> baseEnvironment) {
    // A link is not a private folder: the attributes are those of the path itself.
    if (const auto error = makePrivateFolders(directory))
        return notWritable("create state folder", directory, error.value());
    if (const auto state = checkPrivatePath(directory, {.forbiddenModeBits = 022}); !state) {
        if (state.error().check == PrivatePathCheck::unreadable)
            return failed("inspect state folder", state.error().error.value());
        return refused(Kind::stateUnsafe, "state folder");
    }
    const std::string peer = ConnectorStatusFile::folderPath(directory);
    if (::mkdir(peer.c_str(), 0700) != 0 && errno != EEXIST) return notWritable("create peer folder", peer);
    if (const auto folder = checkPrivatePath(peer); !folder) {
        if (folder.error().check == PrivatePathCheck::unreadable)
            return failed("inspect peer folder", folder.error().error.value());
        return refused(Kind::peerFolderUnsafe, "peer folder");
    }

    // The log is opened without following a link and judged on the open descriptor, so no
    // path swap between the check and the use can hand the runtime someone else's file.
    const std::string logPath = peer + "/runtime.log";
    constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    RuntimeLaunch launch;
    launch.log = UniqueFd(::open(logPath.c_str(), kLogFlags));
    if (!launch.log && errno == ENOENT)
        launch.log = UniqueFd(::open(logPath.c_str(), kLogFlags | O_CREAT | O_EXCL, 0600));
    if (!launch.log) {
        // A link, a FIFO without a reader or a folder is not a private log.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return refused(Kind::logUnsafe, "runtime log");
        return notWritable("open runtime log", peer);
    }
    struct stat st{};
    if (::fstat(launch.log.get(), &st) != 0) return failed("inspect runtime log");
    if (judgePrivateFile(st)) return refused(Kind::logUnsafe, "runtime log");
    const int flags = ::fcntl(launch.log.get(), F_GETFL);
    if (flags < 0 || ::fcntl(launch.log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return failed("set runtime log blocking");
    const off_t offset = ::lseek(launch.log.get(), 0, SEEK_END);
    if (offset < 0) return failed("seek runtime log");
    launch.logOffset = static_cast<uint64_t>(offset);
    if (const int error = writeCheck(peer)) return notWritable("write check", peer, error);

    launch.request.program = runtime + "/connector/native/solotoken";
    launch.request.arguments = {peer + "/runtime.lock", runtime + "/node", runtime + "/connector/peer-main.mjs"};
    launch.request.workingDirectory = runtime;
    launch.request.environment = environment(std::move(baseEnvironment), directory);
    launch.request.standardOutput = launch.log.get();
    launch.request.standardError = launch.log.get();
    return launch;
}

}  // namespace vessik
