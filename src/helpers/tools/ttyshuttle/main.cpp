// ttyshuttle: runs one command under a new pseudo-terminal and relays its input and output,
// plain or as numbered frames acknowledged on descriptor 3.
#include <fcntl.h>
#include <limits.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/UniqueFd.h"
#include "helpers/tools/ttyshuttle/ChildStop.h"
#include "helpers/tools/ttyshuttle/Pump.h"
#include "helpers/tools/ttyshuttle/StatusLine.h"

using namespace vessik;
using namespace vessik::ttyshuttle;

namespace {

constexpr char kFramedFlag[] = "--vessik-framed-input-v1";
constexpr int kAckFd = 3;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotStarted = 127;
constexpr unsigned short kRows = 40;
constexpr unsigned short kColumns = 160;

bool markCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

// The 4-byte start report: the child's errno, written completely or not at all.
bool write_all(int fd, int value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    std::size_t written = 0;
    while (written < sizeof value) {
        const ssize_t n = ::write(fd, bytes + written, sizeof value - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// In the child, on the new terminal. Only reports back through the close-on-exec pipe.
[[noreturn]] void startCommand(int reportRead, int reportWrite, bool framed, char** command) {
    ::close(reportRead);
    ::signal(SIGHUP, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (framed) {
        // Each byte reaches the command as it arrives; echo and the rest stay as the system sets them.
        termios modes{};
        if (::tcgetattr(STDIN_FILENO, &modes) != 0) {
            write_all(reportWrite, errno);
            ::_exit(kExitNotStarted);
        }
        modes.c_lflag &= ~static_cast<tcflag_t>(ICANON);
        modes.c_cc[VMIN] = 1;
        modes.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &modes) != 0) {
            write_all(reportWrite, errno);
            ::_exit(kExitNotStarted);
        }
    }
    ::execvp(command[0], command);
    write_all(reportWrite, errno);
    ::_exit(kExitNotStarted);
}

// Reads the start report: 0 bytes mean the exec succeeded (the write end vanished with it).
ssize_t readStartReport(int fd, int& childErrno) {
    unsigned char bytes[sizeof(int)];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == sizeof bytes) std::memcpy(&childErrno, bytes, sizeof childErrno);
    return static_cast<ssize_t>(got);
}

void installHandlers() {
    struct sigaction stop{};
    stop.sa_handler = stop_child;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    // A vanished reader shows up as a failed write instead.
    ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        reportUsage();
        return kExitUsage;
    }
    const bool framed = std::strcmp(argv[1], kFramedFlag) == 0;
    const int commandIndex = framed ? 2 : 1;
    if (commandIndex >= argc) return kExitUsage;
    if (framed && !markCloseOnExec(kAckFd)) return kExitUsage;

    int reportPipe[2];
    if (::pipe(reportPipe) != 0) {
        report_error("IPC", errno);
        return kExitFailure;
    }
    UniqueFd reportRead(reportPipe[0]);
    UniqueFd reportWrite(reportPipe[1]);
    if (!markCloseOnExec(reportWrite.get())) {
        report_error("IPC", errno);
        return kExitFailure;
    }

    winsize size{};
    size.ws_row = kRows;
    size.ws_col = kColumns;
    char slaveName[PATH_MAX] = {};
    int masterFd = -1;
    const pid_t pid = ::forkpty(&masterFd, slaveName, nullptr, &size);
    if (pid < 0) {
        report_error("FORKPTY", errno);
        return kExitFailure;
    }
    if (pid == 0) startCommand(reportRead.get(), reportWrite.get(), framed, argv + commandIndex);

    child_pid = pid;
    UniqueFd terminal(masterFd);
    reportWrite.reset();
    installHandlers();

    int childErrno = 0;
    const ssize_t reported = readStartReport(reportRead.get(), childErrno);
    reportRead.reset();
    if (reported > 0) {
        report_error("EXEC", reported == sizeof(int) ? childErrno : 0);
        terminal.reset();
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
        return kExitNotStarted;
    }
    reportPid(static_cast<long>(pid));

    UniqueFd inputQueue;
    if (framed) {
        inputQueue.reset(::open(slaveName, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!inputQueue) {
            report_error("INPUT_QUEUE", errno);
            beginStop();
        }
    }
    return pump(std::move(terminal), framed, std::move(inputQueue));
}
