#include "supervision/RuntimeLaunch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "supervision/ConnectorStatusFile.h"

extern char** environ;

namespace vessik {

namespace {

using Kind = RuntimeLaunch::Problem::Kind;

constexpr const char* kRuntimePath = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/homebrew/bin";

Failure<RuntimeLaunch::Problem> failed(const char* step, int error = errno) {
    return Failure(RuntimeLaunch::Problem{Kind::failed, error, step});
}

Failure<RuntimeLaunch::Problem> refused(Kind kind, const char* step) {
    return Failure(RuntimeLaunch::Problem{kind, 0, step});
}

void setEntry(std::vector<std::string>& environment, const std::string& key, const std::string& value) {
    const std::string prefix = key + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
}

// Creates every missing folder of `path` with mode 0700.
int makeFolders(const std::string& path) {
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string prefix = path.substr(0, at);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    }
    return 0;
}

enum class FolderVerdict { ok, unsafe, failed };

// Folder attributes are read without following a final link: a link is not a private folder.
FolderVerdict checkFolder(const std::string& path, mode_t forbidden, int& error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        error = errno;
        return FolderVerdict::failed;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0) return FolderVerdict::unsafe;
    return FolderVerdict::ok;
}

}  // namespace

std::vector<std::string> RuntimeLaunch::processEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
    return entries;
}

std::vector<std::string> RuntimeLaunch::environment(std::vector<std::string> base, const std::string& stateDirectory) {
    setEntry(base, "PATH", kRuntimePath);
    setEntry(base, "VESSIK_STATE_DIR", stateDirectory);
    setEntry(base, "VESSIK_INPUT_TUI_V1", "1");
    setEntry(base, "VESSIK_REALTIME_READ_V1", "1");
    return base;
}

Result<RuntimeLaunch, RuntimeLaunch::Problem> RuntimeLaunch::prepare(const std::string& runtime,
                                                                     const std::string& directory,
                                                                     std::vector<std::string> baseEnvironment) {
    int error = 0;
    if ((error = makeFolders(directory)) != 0) return failed("create state folder", error);
    switch (checkFolder(directory, 022, error)) {
    case FolderVerdict::failed: return failed("inspect state folder", error);
    case FolderVerdict::unsafe: return refused(Kind::stateUnsafe, "state folder");
    case FolderVerdict::ok: break;
    }
    const std::string peer = ConnectorStatusFile::folderPath(directory);
    if (::mkdir(peer.c_str(), 0700) != 0 && errno != EEXIST) return failed("create peer folder");
    switch (checkFolder(peer, 077, error)) {
    case FolderVerdict::failed: return failed("inspect peer folder", error);
    case FolderVerdict::unsafe: return refused(Kind::peerFolderUnsafe, "peer folder");
    case FolderVerdict::ok: break;
    }

    // The log is opened without following a link and judged on the open descriptor, so no
    // path swap between the check and the use can hand the runtime someone else's file.
    const std::string logPath = peer + "/runtime.log";
    constexpr int kLogFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    RuntimeLaunch launch;
    launch.log = UniqueFd(::open(logPath.c_str(), kLogFlags));
    if (!launch.log && errno == ENOENT) launch.log = UniqueFd(::open(logPath.c_str(), kLogFlags | O_CREAT | O_EXCL, 0600));
    if (!launch.log) {
        // A link, a FIFO without a reader or a folder is not a private log.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) return refused(Kind::logUnsafe, "runtime log");
        return failed("open runtime log");
    }
    struct stat st {};
    if (::fstat(launch.log.get(), &st) != 0) return failed("inspect runtime log");
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return refused(Kind::logUnsafe, "runtime log");
    const int flags = ::fcntl(launch.log.get(), F_GETFL);
    if (flags < 0 || ::fcntl(launch.log.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed("set runtime log blocking");
    const off_t offset = ::lseek(launch.log.get(), 0, SEEK_END);
    if (offset < 0) return failed("seek runtime log");
    launch.logOffset = static_cast<uint64_t>(offset);

    launch.request.program = runtime + "/connector/native/solotoken";
    launch.request.arguments = {peer + "/runtime.lock", runtime + "/node", runtime + "/connector/peer-main.mjs"};
    launch.request.workingDirectory = runtime;
    launch.request.environment = environment(std::move(baseEnvironment), directory);
    launch.request.standardOutput = launch.log.get();
    launch.request.standardError = launch.log.get();
    return launch;
}

}  // namespace vessik
