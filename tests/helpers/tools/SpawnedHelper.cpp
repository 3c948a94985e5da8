#include "helpers/tools/SpawnedHelper.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vessik::test {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pipe makeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair failed");
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the forked child: only async-signal-safe calls. Sources are first lifted above the
// targets so that no dup2 can overwrite a source still needed.
[[noreturn]] void execHelper(const HelperLaunch& launch, char* const* argv, const int* sources, int count) {
    int lifted[4];
    for (int i = 0; i < count; ++i) lifted[i] = ::fcntl(sources[i], F_DUPFD, 20);
    for (int i = 0; i < count; ++i) ::dup2(lifted[i], i);
    ::close_range(static_cast<unsigned>(count), ~0U, 0);
    if (launch.closedStdout) ::close(STDOUT_FILENO);
    ::signal(SIGPIPE, launch.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    // A blocked SIGPIPE would hide a helper that dies of it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (launch.runAs) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*launch.runAs) != 0 || ::setuid(*launch.runAs) != 0)
            ::_exit(125);
    }
    ::execv(argv[0], argv);
    ::_exit(126);
}

}  // namespace

SpawnedHelper::SpawnedHelper(const HelperLaunch& launch) {
    // A helper that exits early must not take the test down with it.
    ::signal(SIGPIPE, SIG_IGN);

    Pipe input = launch.socketInput ? makeSocketPair() : makePipe();
    Pipe output = makePipe();
    Pipe error = makePipe();
    Pipe ack = launch.ackPipe ? makePipe() : Pipe{};
    std::vector<char*> argv;
    for (const auto& word : launch.argv) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    const int sources[4] = {input.read.get(), output.write.get(), error.write.get(), ack.write.get()};
    const int count = launch.ackPipe ? 4 : 3;

    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error("fork failed");
    if (m_pid == 0) execHelper(launch, argv.data(), sources, count);

    m_stdin = std::move(input.write);
    m_stdout = std::move(output.read);
    m_stderr = std::move(error.read);
    m_ackFd = std::move(ack.read);
    for (const UniqueFd* fd : {&m_stdin, &m_stdout, &m_stderr, &m_ackFd})
        if (*fd) setNonBlocking(fd->get());
}

SpawnedHelper::~SpawnedHelper() {
    if (!m_exited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
    }
}

void SpawnedHelper::reapIfEnded() {
    if (m_exited) return;
    if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
}

bool SpawnedHelper::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        reapIfEnded();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;

        if (m_stdin && m_input.empty() && m_closeInput) {
            if (m_shutdownOnly) {
                ::shutdown(m_stdin.get(), SHUT_WR);
                m_shutInput = std::move(m_stdin);
            }
            m_stdin.reset();
        }
        pollfd fds[4] = {
            {m_stdin && !m_input.empty() ? m_stdin.get() : -1, POLLOUT, 0},
            {m_stdout && m_out.size() < m_outputLimit ? m_stdout.get() : -1, POLLIN, 0},
            {m_stderr ? m_stderr.get() : -1, POLLIN, 0},
            {m_ackFd ? m_ackFd.get() : -1, POLLIN, 0},
        };
        if (::poll(fds, 4, 10) < 0 && errno != EINTR) return false;

        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            const ssize_t n = ::write(m_stdin.get(), m_input.data(), m_input.size());
            if (n > 0) {
                m_input.erase(0, static_cast<std::size_t>(n));
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                m_input.clear();  // the reader is gone
                m_stdin.reset();
            }
        }
        std::string* sinks[4] = {nullptr, &m_out, &m_err, &m_ack};
        UniqueFd* sources[4] = {nullptr, &m_stdout, &m_stderr, &m_ackFd};
        for (int i = 1; i < 4; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[65536];
            std::size_t want = sizeof buffer;
            if (i == 1 && m_outputLimit - m_out.size() < want) want = m_outputLimit - m_out.size();
            const ssize_t n = ::read(fds[i].fd, buffer, want);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                sources[i]->reset();
            }
        }
    }
}

bool SpawnedHelper::finish(std::chrono::milliseconds limit) {
    return runUntil([this] { return m_exited && !m_stdout && !m_stderr && !m_ackFd; }, limit);
}

int SpawnedHelper::exitStatus() const { return m_exited && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

int SpawnedHelper::termSignal() const { return m_exited && WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0; }

}  // namespace vessik::test
