#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vessik::jobsentry {

// One command line of jobsentry:
//   --release <barrier>
//   --adopt <barrier> <jobId>
//   --verify <barrier> <jobId> <nodePid> <runtimeRoot> <runnerPid>
//   --inspect <runnerPid> <parentPid> <runtimeRoot> <jobDir> <taskDir> python|node|shell
struct Request {
    enum class Mode { release, adopt, verify, inspect };
    Mode mode = Mode::release;
    std::string barrier;
    std::string jobId;
    pid_t node = 0;
    pid_t runner = 0;
    pid_t parent = 0;
    std::string runtimeRoot;
    std::string jobDirectory;
    std::string taskDirectory;
    std::string language;

    // nullopt for a wrong first word, a wrong count, or a pid that is not a decimal integer.
    static std::optional<Request> parse(int argc, const char* const* argv);
};

}  // namespace vessik::jobsentry
