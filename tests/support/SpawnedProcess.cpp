#include "support/SpawnedProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/WriteAll.h"

namespace vessik::test {
namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Pipe makeSocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// What the child reports through the close-on-exec pipe when it cannot reach the exec.
struct StartFailure {
    int step;
    int error;
};
constexpr const char* kSteps[] = {"death signal", "process group", "descriptors", "signals",
                                  "directory",    "user",          "exec"};

// Everything the child needs, prepared before the fork: in the child only async-signal-safe
// calls run.
struct ChildPlan {
    const ProcessLaunch* launch = nullptr;
    std::vector<char*> argv;
    std::vector<char*> envp;
    int sources[4] = {-1, -1, -1, -1};  // for descriptors 0..3; -1 keeps the test's own
    int count = 3;
    std::vector<int> spared;  // left open by the sweep: keepOpen and the report pipe, sorted
    int liftAbove = 20;
    pid_t parent = 0;
    int report = -1;
};

[[noreturn]] void fail(const ChildPlan& plan, int step) {
    const StartFailure failure{step, errno};
    (void)!::write(plan.report, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void startChild(const ChildPlan& plan) {
    const ProcessLaunch& launch = *plan.launch;
    if (launch.killedWithTest) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(plan, 0);
        if (::getppid() != plan.parent) ::_exit(127);
    }
    if (launch.ownProcessGroup && ::setpgid(0, 0) != 0) fail(plan, 1);

    // Sources are first lifted above every target so that no dup2 overwrites a source still needed.
    int lifted[4] = {-1, -1, -1, -1};
    for (int i = 0; i < plan.count; ++i) {
        if (plan.sources[i] >= 0 && (lifted[i] = ::fcntl(plan.sources[i], F_DUPFD, plan.liftAbove)) < 0) fail(plan, 2);
    }
    for (int i = 0; i < plan.count; ++i) {
        if (lifted[i] >= 0 && ::dup2(lifted[i], i) < 0) fail(plan, 2);
    }
    for (const int fd : launch.keepOpen) {
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(plan, 2);
    }
    unsigned first = static_cast<unsigned>(plan.count);
    for (const int fd : plan.spared) {
        if (static_cast<unsigned>(fd) > first) ::close_range(first, static_cast<unsigned>(fd) - 1, 0);
        first = std::max(first, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(first, ~0U, 0);
    if (launch.closedStdout) ::close(STDOUT_FILENO);

    sigset_t none;
    sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(plan, 3);
    // An ignored signal stays ignored across exec; a real caller's child starts with none.
    for (int signal = 1; signal < NSIG; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        struct sigaction disposition{};
        disposition.sa_handler = signal == SIGPIPE && launch.ignoreSigpipe ? SIG_IGN : SIG_DFL;
        ::sigaction(signal, &disposition, nullptr);  // fails only for signals glibc keeps to itself
    }

    if (!launch.directory.empty() && ::chdir(launch.directory.c_str()) != 0) fail(plan, 4);
    if (launch.runAs) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(*launch.runAs) != 0 || ::setuid(*launch.runAs) != 0) fail(plan, 5);
    }
    if (launch.environment) ::execve(plan.argv[0], plan.argv.data(), plan.envp.data());
    else ::execv(plan.argv[0], plan.argv.data());
    fail(plan, 6);
}

}  // namespace

SpawnedProcess::SpawnedProcess(const ProcessLaunch& launch) : m_ownGroup(launch.ownProcessGroup) {
    if (launch.argv.empty()) throw std::invalid_argument("no program to start");
    // A child that exits early must not take the test down with it.
    ::signal(SIGPIPE, SIG_IGN);

    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) throw std::runtime_error(std::string("/dev/null: ") + std::strerror(errno));
    const auto streamPipe = [](Stream stream) { return stream == Stream::pipe ? makePipe() : Pipe{}; };
    Pipe input = launch.input == Stream::socket ? makeSocketPair() : streamPipe(launch.input);
    Pipe output = launch.outputTo >= 0 ? Pipe{} : streamPipe(launch.output);
    Pipe error = launch.outputTo >= 0 ? Pipe{} : streamPipe(launch.error);
    Pipe ack = launch.ackPipe ? makePipe() : Pipe{};
    Pipe report = makePipe();

    ChildPlan plan;
    plan.launch = &launch;
    for (const auto& word : launch.argv) plan.argv.push_back(const_cast<char*>(word.c_str()));
    plan.argv.push_back(nullptr);
    if (launch.environment) {
        for (const auto& entry : *launch.environment) plan.envp.push_back(const_cast<char*>(entry.c_str()));
        plan.envp.push_back(nullptr);
    }
    const auto sourceFor = [&](Stream stream, const UniqueFd& pipeEnd) {
        if (stream == Stream::pipe || stream == Stream::socket) return pipeEnd.get();
        return stream == Stream::null ? null.get() : -1;
    };
    plan.sources[0] = sourceFor(launch.input, input.read);
    plan.sources[1] = launch.outputTo >= 0 ? launch.outputTo : sourceFor(launch.output, output.write);
    plan.sources[2] = launch.outputTo >= 0 ? launch.outputTo : sourceFor(launch.error, error.write);
    plan.sources[3] = ack.write.get();
    plan.count = launch.ackPipe ? 4 : 3;
    plan.spared = launch.keepOpen;
    plan.spared.push_back(report.write.get());
    std::sort(plan.spared.begin(), plan.spared.end());
    plan.liftAbove = std::max(20, plan.spared.back() + 1);
    plan.parent = ::getpid();
    plan.report = report.write.get();

    m_pid = ::fork();
    if (m_pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (m_pid == 0) startChild(plan);
    // Both sides set the group, so that it exists before either goes on.
    if (launch.ownProcessGroup) ::setpgid(m_pid, m_pid);

    report.write.reset();
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(report.read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        wait();
        throw std::runtime_error("cannot start " + launch.argv[0] + " (" + kSteps[failure.step] +
                                 "): " + std::strerror(failure.error));
    }

    m_stdin = std::move(input.write);
    m_stdout = std::move(output.read);
    m_stderr = std::move(error.read);
    m_ackFd = std::move(ack.read);
}

SpawnedProcess::~SpawnedProcess() {
    if (m_pid <= 0 || m_exited) return;
    kill(SIGKILL);
    wait();
}

bool SpawnedProcess::write(std::string_view bytes) { return m_stdin && writeAll(m_stdin.get(), bytes); }

void SpawnedProcess::kill(int signal) {
    if (m_pid <= 0 || m_exited) return;
    if (m_ownGroup) ::kill(-m_pid, signal);
    ::kill(m_pid, signal);
}

bool SpawnedProcess::poll() {
    if (!m_exited && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_exited = true;
    return m_exited;
}

std::optional<int> SpawnedProcess::waitExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!poll()) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return shellStatus();
}

int SpawnedProcess::wait() {
    while (!m_exited) {
        if (::waitpid(m_pid, &m_status, 0) == m_pid) m_exited = true;
        else if (errno != EINTR) break;
    }
    return shellStatus();
}

int SpawnedProcess::shellStatus() const {
    if (!m_exited) return -1;
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : 128 + WTERMSIG(m_status);
}

bool SpawnedProcess::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (const UniqueFd* fd : {&m_stdin, &m_stdout, &m_stderr, &m_ackFd})
        if (*fd) setNonBlocking(fd->get());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        poll();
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

bool SpawnedProcess::finish(std::chrono::milliseconds limit) {
    return runUntil([this] { return m_exited && !m_stdout && !m_stderr && !m_ackFd; }, limit);
}

int SpawnedProcess::exitStatus() const { return m_exited && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

int SpawnedProcess::termSignal() const { return m_exited && WIFSIGNALED(m_status) ? WTERMSIG(m_status) : 0; }

void keepUntilExit(std::unique_ptr<SpawnedProcess> process) {
    // Never destroyed: a destructor at exit would end the child while the application still runs.
    static auto* kept = new std::vector<std::unique_ptr<SpawnedProcess>>();
    kept->push_back(std::move(process));
}

}  // namespace vessik::test
