#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/Result.h"
#include "common/UniqueFd.h"

// What the system knows about processes, read from /proc. A process is named by its identity
// (pid, start time, owner) and re-read before every action, so a reused pid is never acted on.
// Zombies count as absent.
namespace vessik::proc {

struct ProcessIdentity {
    pid_t pid = 0;
    int64_t startSeconds = 0;  // since 1970
    int32_t startMicroseconds = 0;
    uid_t uid = 0;  // real user id

    bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessSnapshot {
    ProcessIdentity identity;
    uid_t effectiveUid = 0;
    pid_t parent = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
    pid_t terminalForegroundGroup = -1;     // of its controlling terminal; -1 without one
    char state = '?';                       // the one-letter state of stat
    std::string command;                    // comm, up to 15 bytes
    std::optional<std::string> executable;  // readlink of exe; nullopt when denied or gone
    std::vector<std::string> arguments;     // cmdline split at NUL; empty for kernel threads
    std::optional<std::string> workingDirectory;
};

struct OpenFile {
    int fd = -1;
    std::string target;           // readlink of fd/N: a path, "socket:[inode]", "pipe:[inode]", ...
    std::optional<dev_t> device;  // of the file it names, when stat succeeds
    std::optional<ino_t> inode;
};

struct ListeningSocket {
    uint64_t inode = 0;
    std::string address;  // as the kernel prints it converted to text: "127.0.0.1", "::"
    uint16_t port = 0;
    bool ipv6 = false;
    uid_t uid = 0;
};

class ProcFs {
public:
    // `root` is "/proc" in the system; tests hand in a fixture folder.
    explicit ProcFs(std::string root = "/proc");

    std::vector<pid_t> processes() const;
    std::optional<ProcessIdentity> identity(pid_t pid) const;
    std::optional<ProcessSnapshot> snapshot(pid_t pid) const;
    // Living direct children (from the task children lists, else by scanning parents).
    std::vector<pid_t> children(pid_t pid) const;
    std::vector<OpenFile> openFiles(pid_t pid) const;
    // The same, but nullopt when the descriptor list cannot be read (denied or gone).
    std::optional<std::vector<OpenFile>> readOpenFiles(pid_t pid) const;
    // Listening TCP sockets of this network namespace, IPv4 and IPv6.
    std::vector<ListeningSocket> listeningTcpSockets() const;
    // Listening TCP sockets of the process's own network namespace; nullopt when unreadable.
    std::optional<std::vector<ListeningSocket>> listeningTcpSocketsOf(pid_t pid) const;
    // Processes that hold a socket with this inode among their open files.
    std::vector<pid_t> processesHoldingSocket(uint64_t inode) const;
    // Processes that hold the file (device, inode) open.
    std::vector<pid_t> processesHoldingFile(dev_t device, ino_t inode) const;

    // The text of the process's exe link, or the errno that reading it gave (ENAMETOOLONG past
    // PATH_MAX). A deleted executable reads with " (deleted)" after its old path.
    Result<std::string, int> executableLink(pid_t pid) const;
    // The file the process runs, opened through its exe link, so a file deleted or replaced
    // since it started is still the one it runs. Invalid when denied or gone.
    UniqueFd openExecutable(pid_t pid) const;

    // True when the pid names no living process: no entry, a zombie or dead task, or a thread
    // of another process. False when it lives or its entry cannot be read.
    bool isGone(pid_t pid) const;
    // True only when the pid's entry can be read and shows no living process (a zombie or dead
    // task, or a thread of another process). A missing entry proves nothing here: with hidepid,
    // /proc hides other users' living processes the same way.
    bool showsEndedProcess(pid_t pid) const;
    // True when the process still has exactly this identity (alive, not a zombie).
    bool matches(const ProcessIdentity& identity) const;
    // Whether any thread of the process is running; nullopt when no thread can be read.
    std::optional<bool> hasRunningThread(pid_t pid) const;
    // Device and inode of the process's working directory; nullopt when denied or gone.
    std::optional<std::pair<dev_t, ino_t>> workingDirectoryFile(pid_t pid) const;

    // Boot time in seconds since 1970 (0 when unreadable), used for start times; read once per
    // process, so a clock set meanwhile never makes one process read as another.
    int64_t bootTimeSeconds() const;

private:
    std::string path(pid_t pid, const char* name) const;

    std::string m_root;
    int64_t m_bootTime = 0;
    long m_ticksPerSecond = 0;
};

// The path of the file this process runs (/proc/self/exe); nullopt when it cannot be read.
std::optional<std::string> ownExecutable();

// Sends `signal` to the process only while it still has `identity`: the pid is pinned with a
// pidfd, re-read, and signalled through the pidfd. ESRCH when it is gone or changed.
int signalProcess(const ProcFs& procfs, const ProcessIdentity& identity, int signal);

}  // namespace vessik::proc
