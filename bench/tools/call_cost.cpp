// Per-call cost of a one-shot program beside another, measured in the same run: batches of A and
// B alternate (A B A B ...), each batch spawns the program CALLS times the way the runtime does
// (pipes on standard input, SIGPIPE at its default) and waits for it. The CPU of the children
// (user + system, from getrusage) and the wall time are divided by CALLS; the medians of the
// batches and their ratio A/B are printed as "name value" lines.
//
//   call_cost ROUNDS CALLS NAME_A INPUT_A PROGRAM_A [ARG ...] --- NAME_B INPUT_B PROGRAM_B [ARG ...]
//
// INPUT is a file whose bytes are written to standard input ("-" for none); standard output and
// standard error go to /dev/null. The input must fit a pipe's buffer (64 KiB).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Side {
    std::string name;
    std::string input;
    std::vector<char*> argv;
    std::vector<double> cpuUs;
    std::vector<double> wallUs;
};

double childCpuUs() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto us = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
    };
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// One run: the input through a pipe, outputs to /dev/null, SIGPIPE and the mask at their defaults.
bool runOnce(Side& side, int devnull) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (!side.input.empty() &&
        ::write(in[1], side.input.data(), side.input.size()) != static_cast<ssize_t>(side.input.size())) {
        return false;
    }
    ::close(in[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, devnull, 1);
    posix_spawn_file_actions_adddup2(&actions, devnull, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, side.argv[0], &actions, &attributes, side.argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    if (spawned != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool batch(Side& side, int calls, int devnull) {
    const double cpuBefore = childCpuUs();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        if (!runOnce(side, devnull)) {
            std::fprintf(stderr, "call_cost: %s failed\n", side.name.c_str());
            return false;
        }
    }
    const std::chrono::duration<double, std::micro> wall = std::chrono::steady_clock::now() - wallBefore;
    side.cpuUs.push_back((childCpuUs() - cpuBefore) / calls);
    side.wallUs.push_back(wall.count() / calls);
    return true;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// NAME INPUT PROGRAM [ARG ...] up to "---" or the end.
bool parseSide(char** words, int count, Side& side) {
    if (count < 3) return false;
    side.name = words[0];
    if (std::strcmp(words[1], "-") != 0) {
        std::ifstream file(words[1], std::ios::binary);
        if (!file) return false;
        side.input.assign(std::istreambuf_iterator<char>(file), {});
    }
    for (int i = 2; i < count; ++i) side.argv.push_back(words[i]);
    side.argv.push_back(nullptr);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int split = 0;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "---") == 0) split = i;
    Side a, b;
    if (argc < 4 || split == 0 || !parseSide(argv + 3, split - 3, a) ||
        !parseSide(argv + split + 1, argc - split - 1, b)) {
        std::fprintf(stderr,
                     "usage: call_cost ROUNDS CALLS NAME INPUT PROGRAM [ARG ...] --- NAME INPUT PROGRAM [ARG ...]\n");
        return 2;
    }
    const int rounds = std::atoi(argv[1]);
    const int calls = std::atoi(argv[2]);
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);

    // One unmeasured batch each, so both start from a warm page cache.
    Side warmA = a, warmB = b;
    if (!batch(warmA, calls, devnull) || !batch(warmB, calls, devnull)) return 1;
    for (int round = 0; round < rounds; ++round) {
        if (!batch(a, calls, devnull) || !batch(b, calls, devnull)) return 1;
    }
    const double cpuA = median(a.cpuUs), cpuB = median(b.cpuUs);
    const double wallA = median(a.wallUs), wallB = median(b.wallUs);
    std::printf("%s_cpu_us %.1f\n%s_cpu_us %.1f\n", a.name.c_str(), cpuA, b.name.c_str(), cpuB);
    std::printf("%s_wall_us %.1f\n%s_wall_us %.1f\n", a.name.c_str(), wallA, b.name.c_str(), wallB);
    std::printf("cpu_ratio %.2f\nwall_ratio %.2f\n", cpuA / cpuB, wallA / wallB);
    return 0;
}
