#include "platform/proc/ProcFs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <memory>
#include <mutex>

#include "common/Pidfd.h"
#include "common/UniqueFd.h"
#include "platform/proc/ProcText.h"

namespace vessik::proc {
namespace {

constexpr size_t kSmallFileCap = size_t{1} << 20;
constexpr size_t kArgumentsCap = size_t{64} << 20;
constexpr size_t kTableCap = size_t{256} << 20;
constexpr size_t kLinkCap = size_t{1} << 20;

// The whole file, or nullopt with errno set; a file larger than `cap` counts as unreadable.
std::optional<std::string> readFile(const std::string& path, size_t cap) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            fd.reset();
            errno = error;
            return std::nullopt;
        }
        if (count == 0) return text;
        if (text.size() + static_cast<size_t>(count) > cap) {
            fd.reset();
            errno = EFBIG;
            return std::nullopt;
        }
        text.append(buffer, static_cast<size_t>(count));
    }
}

std::optional<std::string> readLink(const std::string& path) {
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t count = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (count < 0) return std::nullopt;
        if (static_cast<size_t>(count) < buffer.size()) {
            buffer.resize(static_cast<size_t>(count));
            return buffer;
        }
        if (buffer.size() >= kLinkCap) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// Names of a directory that are plain decimal numbers (pids, task ids, descriptors), sorted.
std::optional<std::vector<int>> numberedEntries(const std::string& path) {
    Directory directory(::opendir(path.c_str()));
    if (!directory) return std::nullopt;
    std::vector<int> numbers;
    while (const dirent* entry = ::readdir(directory.get())) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        int number = 0;
        const auto [next, error] = std::from_chars(name.data(), name.data() + name.size(), number);
        if (error == std::errc() && next == name.data() + name.size()) numbers.push_back(number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

std::string entryPath(const std::string& directory, int number) { return directory + "/" + std::to_string(number); }

struct ProcessReading {
    StatRecord stat;
    StatusRecord status;
    ProcessIdentity identity;
};

std::optional<ProcessReading> readProcess(const std::string& directory, pid_t pid, int64_t bootTime,
                                          long ticksPerSecond) {
    if (pid <= 0 || bootTime <= 0 || ticksPerSecond <= 0) return std::nullopt;
    const auto statText = readFile(directory + "/stat", kSmallFileCap);
    if (!statText) return std::nullopt;
    auto stat = parseStat(*statText);
    if (!stat || stat->pid != pid || isGoneState(stat->state)) return std::nullopt;
    const auto statusText = readFile(directory + "/status", kSmallFileCap);
    if (!statusText) return std::nullopt;
    const auto status = parseStatus(*statusText);
    // A thread of another process has a directory too, but is not a process of its own.
    if (!status || status->threadGroup != pid) return std::nullopt;

    const auto perSecond = static_cast<uint64_t>(ticksPerSecond);
    ProcessReading reading{std::move(*stat), *status, {}};
    reading.identity.pid = pid;
    reading.identity.startSeconds = bootTime + static_cast<int64_t>(reading.stat.startTicks / perSecond);
    reading.identity.startMicroseconds =
        static_cast<int32_t>(reading.stat.startTicks % perSecond * 1000000 / perSecond);
    reading.identity.uid = status->realUid;
    return reading;
}

std::optional<std::vector<OpenFile>> listDescriptors(const std::string& fdDirectory, bool withStat) {
    const auto fds = numberedEntries(fdDirectory);
    if (!fds) return std::nullopt;
    std::vector<OpenFile> files;
    for (const int fd : *fds) {
        const std::string path = entryPath(fdDirectory, fd);
        auto target = readLink(path);
        if (!target) continue;  // closed while we looked
        OpenFile file{fd, std::move(*target), std::nullopt, std::nullopt};
        struct stat info{};
        if (withStat && ::stat(path.c_str(), &info) == 0) {
            file.device = info.st_dev;
            file.inode = info.st_ino;
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::optional<std::vector<ListeningSocket>> readTcpTables(const std::string& netDirectory) {
    const auto tcp = readFile(netDirectory + "/tcp", kTableCap);
    if (!tcp) return std::nullopt;
    auto sockets = parseListeningTcp(*tcp, false);
    const auto tcp6 = readFile(netDirectory + "/tcp6", kTableCap);
    if (tcp6) {
        auto more = parseListeningTcp(*tcp6, true);
        sockets.insert(sockets.end(), more.begin(), more.end());
    } else if (errno != ENOENT) {
        return std::nullopt;  // a system without IPv6 has no table; any other failure is blindness
    }
    return sockets;
}

// The kernel derives btime from the wall clock, so it moves whenever the clock is set. Read once
// per process (for each root), so that one process's readings of one process always agree.
int64_t bootTimeOf(const std::string& root) {
    static std::mutex lock;
    static auto* const known = new std::map<std::string, int64_t>;  // never freed: readers may run at exit
    const std::lock_guard guard(lock);
    if (const auto found = known->find(root); found != known->end()) return found->second;
    int64_t bootTime = 0;
    if (const auto text = readFile(root + "/stat", kSmallFileCap)) bootTime = parseBootTime(*text).value_or(0);
    if (bootTime > 0) known->emplace(root, bootTime);
    return bootTime;
}

}  // namespace

ProcFs::ProcFs(std::string root)
    : m_root(std::move(root)), m_bootTime(bootTimeOf(m_root)), m_ticksPerSecond(::sysconf(_SC_CLK_TCK)) {}

std::string ProcFs::path(pid_t pid, const char* name) const { return entryPath(m_root, pid) + "/" + name; }

int64_t ProcFs::bootTimeSeconds() const { return m_bootTime; }

std::vector<pid_t> ProcFs::processes() const {
    std::vector<pid_t> pids;
    for (const int number : numberedEntries(m_root).value_or(std::vector<int>{})) {
        if (number > 0) pids.push_back(number);
    }
    return pids;
}

std::optional<ProcessIdentity> ProcFs::identity(pid_t pid) const {
    const auto reading = readProcess(entryPath(m_root, pid), pid, m_bootTime, m_ticksPerSecond);
    if (!reading) return std::nullopt;
    return reading->identity;
}

Result<std::string, int> ProcFs::executableLink(pid_t pid) const {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path(pid, "exe").c_str(), target.data(), target.size());
    if (length < 0) return Failure(errno);
    if (static_cast<std::size_t>(length) >= target.size()) return Failure(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(length));
    return target;
}

std::optional<std::string> ownExecutable() {
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

UniqueFd ProcFs::openExecutable(pid_t pid) const {
    return UniqueFd(::open(path(pid, "exe").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
}

namespace {

// What a pid's entry says; an entry that cannot be read (denied) says nothing about its end.
enum class EntryShows { nothing, livingOrUnreadable, noLivingProcess };

EntryShows entryOf(const std::string& directory, pid_t pid) {
    const auto statText = readFile(directory + "/stat", kSmallFileCap);
    if (!statText) return errno == ENOENT || errno == ESRCH ? EntryShows::nothing : EntryShows::livingOrUnreadable;
    const auto stat = parseStat(*statText);
    if (stat && isGoneState(stat->state)) return EntryShows::noLivingProcess;
    const auto statusText = readFile(directory + "/status", kSmallFileCap);
    if (!statusText) return errno == ENOENT || errno == ESRCH ? EntryShows::nothing : EntryShows::livingOrUnreadable;
    const auto status = parseStatus(*statusText);
    return status && status->threadGroup != pid ? EntryShows::noLivingProcess : EntryShows::livingOrUnreadable;
}

}  // namespace

bool ProcFs::isGone(pid_t pid) const {
    if (pid <= 0) return true;
    return entryOf(entryPath(m_root, pid), pid) != EntryShows::livingOrUnreadable;
}

bool ProcFs::showsEndedProcess(pid_t pid) const {
    if (pid <= 0) return false;
    return entryOf(entryPath(m_root, pid), pid) == EntryShows::noLivingProcess;
}

bool ProcFs::matches(const ProcessIdentity& expected) const { return identity(expected.pid) == expected; }

std::optional<ProcessSnapshot> ProcFs::snapshot(pid_t pid) const {
    const auto reading = readProcess(entryPath(m_root, pid), pid, m_bootTime, m_ticksPerSecond);
    if (!reading) return std::nullopt;
    ProcessSnapshot snapshot;
    snapshot.identity = reading->identity;
    snapshot.effectiveUid = reading->status.effectiveUid;
    snapshot.parent = reading->stat.parent;
    snapshot.processGroup = reading->stat.processGroup;
    snapshot.session = reading->stat.session;
    snapshot.terminalForegroundGroup = reading->stat.terminalForegroundGroup;
    snapshot.state = reading->stat.state;
    snapshot.command = reading->stat.command;
    snapshot.executable = readLink(path(pid, "exe"));
    const auto cmdline = readFile(path(pid, "cmdline"), kArgumentsCap);
    if (!cmdline) return std::nullopt;
    snapshot.arguments = splitArguments(*cmdline);
    snapshot.workingDirectory = readLink(path(pid, "cwd"));
    // The pid may have been reused while we read; only an unchanged identity vouches for the rest.
    if (identity(pid) != reading->identity) return std::nullopt;
    return snapshot;
}

std::optional<std::pair<dev_t, ino_t>> ProcFs::workingDirectoryFile(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    struct stat st{};
    if (::stat(path(pid, "cwd").c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_dev, st.st_ino);
}

std::vector<pid_t> ProcFs::children(pid_t pid) const {
    std::vector<pid_t> candidates;
    bool listed = false;
    const std::string taskDirectory = path(pid, "task");
    if (pid > 0) {
        for (const int task : numberedEntries(taskDirectory).value_or(std::vector<int>{})) {
            const auto text = readFile(entryPath(taskDirectory, task) + "/children", kSmallFileCap);
            if (!text) continue;
            listed = true;
            const auto pids = parsePidList(*text);
            candidates.insert(candidates.end(), pids.begin(), pids.end());
        }
    }
    if (!listed) candidates = processes();  // kernels without children lists

    std::vector<pid_t> living;
    for (const pid_t candidate : candidates) {
        const auto text = readFile(path(candidate, "stat"), kSmallFileCap);
        if (!text) continue;
        const auto stat = parseStat(*text);
        if (stat && stat->pid == candidate && stat->parent == pid && !isGoneState(stat->state)) {
            living.push_back(candidate);
        }
    }
    std::sort(living.begin(), living.end());
    living.erase(std::unique(living.begin(), living.end()), living.end());
    return living;
}

std::vector<OpenFile> ProcFs::openFiles(pid_t pid) const {
    return readOpenFiles(pid).value_or(std::vector<OpenFile>{});
}

std::optional<std::vector<OpenFile>> ProcFs::readOpenFiles(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    return listDescriptors(path(pid, "fd"), true);
}

std::vector<ListeningSocket> ProcFs::listeningTcpSockets() const {
    return readTcpTables(m_root + "/net").value_or(std::vector<ListeningSocket>{});
}

std::optional<std::vector<ListeningSocket>> ProcFs::listeningTcpSocketsOf(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    return readTcpTables(path(pid, "net"));
}

std::vector<pid_t> ProcFs::processesHoldingSocket(uint64_t inode) const {
    const std::string target = "socket:[" + std::to_string(inode) + "]";
    std::vector<pid_t> holders;
    for (const pid_t pid : processes()) {
        const auto files = listDescriptors(path(pid, "fd"), false);
        if (!files) continue;
        if (std::any_of(files->begin(), files->end(), [&](const OpenFile& file) { return file.target == target; })) {
            holders.push_back(pid);
        }
    }
    return holders;
}

std::vector<pid_t> ProcFs::processesHoldingFile(dev_t device, ino_t inode) const {
    std::vector<pid_t> holders;
    for (const pid_t pid : processes()) {
        const auto files = listDescriptors(path(pid, "fd"), true);
        if (!files) continue;
        if (std::any_of(files->begin(), files->end(),
                        [&](const OpenFile& file) { return file.device == device && file.inode == inode; })) {
            holders.push_back(pid);
        }
    }
    return holders;
}

std::optional<bool> ProcFs::hasRunningThread(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::string taskDirectory = path(pid, "task");
    const auto tasks = numberedEntries(taskDirectory);
    if (!tasks) return std::nullopt;
    bool readable = false;
    for (const int task : *tasks) {
        const auto text = readFile(entryPath(taskDirectory, task) + "/stat", kSmallFileCap);
        if (!text) continue;  // the thread ended
        const auto stat = parseStat(*text);
        if (!stat) continue;
        readable = true;
        if (stat->state == 'R') return true;
    }
    if (!readable) return std::nullopt;
    return false;
}

int signalProcess(const ProcFs& procfs, const ProcessIdentity& identity, int signal) {
    if (identity.pid <= 0) return ESRCH;
    // Pin first, then check: once the check passes, the pinned process is the one named.
    const UniqueFd pidfd = pidfdOpen(identity.pid);
    if (!pidfd) return errno != 0 ? errno : ESRCH;
    if (!procfs.matches(identity)) return ESRCH;
    if (const auto error = pidfdSendSignal(pidfd.get(), signal)) return error.value();
    return 0;
}

}  // namespace vessik::proc
