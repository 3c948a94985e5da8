// Code-signing costs, each beside its floor in the same run (A B A B, medians of the rounds):
//   bundle       full strict validation of the assembled bundle  vs  reading and hashing every byte of it
//   running      trustedRunningInterface, cached and cold        vs  one read of the process identity
//   running_node a cold check of the bundle's node (the largest executable)
//
//   codesign_bench BUNDLE KEY.pem CHAIN.pem [--rounds N]
//
// Output: one "name value" pair per line; times in microseconds.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/RunningCode.h"
#include "platform/codesign/SignedFile.h"
#include "platform/proc/ProcFs.h"
#include "updates/ConnectorInstallation.h"

extern char** environ;

namespace {

using namespace vessik;
using Clock = std::chrono::steady_clock;

double microseconds(const std::function<void()>& work, int repeat) {
    const auto start = Clock::now();
    for (int i = 0; i < repeat; ++i) work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / repeat;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Reads and hashes every regular file below `folder`: what any validation of it must at least do.
void hashEverything(const std::string& folder) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        UniqueFd fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || !codesign::hashPrefix(fd.get(), entry.file_size())) std::abort();
    }
}

struct Child {
    pid_t pid = -1;
    Child(const std::string& program, std::vector<std::string> words) {
        words.insert(words.begin(), program);
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) std::abort();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // past exec
    }
    ~Child() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

void print(const char* name, double value) { std::printf("%s %.3f\n", name, value); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: codesign_bench BUNDLE KEY.pem CHAIN.pem [--rounds N]\n");
        return 64;
    }
    const std::string bundle = argv[1];
    const int rounds = argc >= 6 && std::string(argv[4]) == "--rounds" ? std::atoi(argv[5]) : 7;
    const auto& verifier = codesign::CodeVerifier::maker();
    const codesign::Requirement requirement{ConnectorInstallation::bundleID,
                                            std::string(ConnectorInstallation::teamID)};
    if (!verifier.verify(bundle, requirement)) {
        std::fprintf(stderr, "the bundle does not verify\n");
        return 65;
    }

    // A copy of sleep signed as the application: the running process trustedRunningInterface sees.
    char folder[] = "/tmp/vessik-codesign-bench-XXXXXX";
    if (!::mkdtemp(folder)) return 74;
    const std::string program = std::string(folder) + "/Vessik Connector";
    std::filesystem::copy_file("/bin/sleep", program);
    const auto identity = codesign::SigningIdentity::load(argv[2], argv[3]);
    if (!identity || codesign::signFile(program, ConnectorInstallation::bundleID, *identity)) return 74;
    const Child application(program, {"600"});
    const Child node(bundle + "/Contents/Resources/runtime/node", {"-e", "setTimeout(() => {}, 600000)"});
    if (!ConnectorInstallation::trustedRunningInterface(application.pid)) {
        std::fprintf(stderr, "the signed process is not trusted\n");
        return 65;
    }
    const proc::ProcFs procfs;

    std::vector<double> bundleTimes, hashTimes, cachedTimes, coldTimes, identityTimes, nodeColdTimes;
    for (int round = 0; round < rounds; ++round) {
        bundleTimes.push_back(microseconds(
            [&] {
                if (!verifier.verifyBundle(bundle)) std::abort();
            },
            1));
        hashTimes.push_back(microseconds([&] { hashEverything(bundle); }, 1));
        cachedTimes.push_back(microseconds(
            [&] {
                if (!ConnectorInstallation::trustedRunningInterface(application.pid)) std::abort();
            },
            2000));
        identityTimes.push_back(microseconds(
            [&] {
                if (!procfs.identity(application.pid)) std::abort();
            },
            2000));
        coldTimes.push_back(microseconds(
            [&] {
                const codesign::RunningCode fresh(verifier);
                const auto running = fresh.check(application.pid);
                if (!running || running->signature.identifier != ConnectorInstallation::bundleID) std::abort();
            },
            50));
        nodeColdTimes.push_back(microseconds(
            [&] {
                const codesign::RunningCode fresh(verifier);
                if (!fresh.check(node.pid)) std::abort();
            },
            1));
    }
    std::filesystem::remove_all(folder);

    print("bundle_verify_us", median(bundleTimes));
    print("bundle_hash_floor_us", median(hashTimes));
    print("bundle_ratio", median(bundleTimes) / median(hashTimes));
    print("trusted_cached_us", median(cachedTimes));
    print("trusted_cold_us", median(coldTimes));
    print("process_identity_floor_us", median(identityTimes));
    print("trusted_cached_ratio", median(cachedTimes) / median(identityTimes));
    print("running_node_cold_us", median(nodeColdTimes));
    return 0;
}
