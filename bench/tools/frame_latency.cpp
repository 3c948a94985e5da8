// Round-trip latency of one keystroke through a pseudo-terminal bridge: the time from writing the
// input to the first echoed byte on standard output and, for ttyshuttle's framed mode, to the
// acknowledgement on descriptor 3. Prints "name median_us p99_us" lines.
//
//   frame_latency ROUNDS -- framed|plain|script PROGRAM [ARG ...]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    int ack = -1;
};

Child spawn(char** argv, bool withAck) {
    int in[2], out[2], ack[2] = {-1, -1};
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || (withAck && ::pipe2(ack, O_CLOEXEC))) std::exit(2);
    Child child;
    child.pid = ::fork();
    if (child.pid == 0) {
        int sources[4] = {::fcntl(in[0], F_DUPFD, 20), ::fcntl(out[1], F_DUPFD, 20), -1, -1};
        if (withAck) sources[3] = ::fcntl(ack[1], F_DUPFD, 20);
        ::dup2(sources[0], 0);
        ::dup2(sources[1], 1);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 2);
        if (withAck) ::dup2(sources[3], 3);
        ::close_range(withAck ? 4 : 3, ~0U, 0);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    if (withAck) ::close(ack[1]);
    child.in = in[1];
    child.out = out[0];
    child.ack = withAck ? ack[0] : -1;
    return child;
}

// Reads what is there on fd, waiting at most `timeoutMs`; returns bytes read (0 on time-out).
std::size_t readSome(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool readExactly(int fd, std::size_t count, int timeoutMs) {
    std::size_t got = 0;
    char buffer[64];
    while (got < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got));
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void drain(int fd) {
    while (readSome(fd, 20) > 0) {}
}

std::string frame(uint64_t sequence, char byte) {
    std::string bytes(13, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(sequence >> (56 - 8 * i));
    bytes[11] = 1;
    bytes[12] = byte;
    return bytes;
}

void report(const char* name, std::vector<double>& samples) {
    std::sort(samples.begin(), samples.end());
    const double median = samples[samples.size() / 2];
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    std::printf("%s %.1f %.1f\n", name, median, p99);
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: frame_latency ROUNDS -- framed|plain|script PROGRAM [ARG ...]\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const std::string mode = argv[3];
    const bool framed = mode == "framed";
    ::signal(SIGPIPE, SIG_IGN);
    Child child = spawn(argv + 4, framed);

    if (framed && !readExactly(child.ack, 16, 5000)) return 1;  // the hello
    ::usleep(200000);                                           // let the command start reading
    drain(child.out);

    std::vector<double> echo, ack;
    for (int i = 1; i <= rounds; ++i) {
        const std::string input = framed ? frame(static_cast<uint64_t>(i), 'x') : std::string("x");
        const auto sent = Clock::now();
        if (::write(child.in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) return 1;
        bool echoed = false, acked = !framed;
        while (!echoed || !acked) {
            pollfd p[2] = {{echoed ? -1 : child.out, POLLIN, 0}, {acked ? -1 : child.ack, POLLIN, 0}};
            if (::poll(p, 2, 5000) <= 0) return 1;
            const auto now = Clock::now();
            if (p[0].revents) {
                if (readSome(child.out, 0) == 0) return 1;
                echo.push_back(micros(now - sent));
                echoed = true;
            }
            if (p[1].revents) {
                if (!readExactly(child.ack, 16, 5000)) return 1;
                ack.push_back(micros(now - sent));
                acked = true;
            }
        }
        // Let the rest of this round's output (the command's own copy) pass before the next one.
        drain(child.out);
    }
    const std::string echoName = mode + "_echo_us";
    report(echoName.c_str(), echo);
    if (framed) report("framed_ack_us", ack);

    ::close(child.in);
    ::kill(child.pid, SIGTERM);
    ::waitpid(child.pid, nullptr, 0);
    return 0;
}
