// The handoff barrier and the job request are written by the runtime into the user's state
// directory; the verifier must hold up against any bytes there. Parsing never crashes, a barrier
// it accepts has the documented members, an entry it selects has a canonical job id, and the
// command lines of the verifier and the probe accept only their documented shapes.
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "helpers/guards/handoffscope/Request.h"
#include "helpers/guards/jobsentry/JobFiles.h"
#include "helpers/guards/jobsentry/Request.h"

using namespace vessik;
using vessik::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::text(data, size));

    const auto barrier = jobsentry::parseBarrier(bytes, 501);
    if (barrier) {
        require(barrier.value()["protocol"] == jobsentry::kBarrierProtocol, "protocol checked");
        require(barrier.value()["jobs"].is_array(), "jobs checked");
        for (const auto& element : barrier.value()["jobs"]) {
            if (!element.is_object() || !element.contains("jobId") || !element["jobId"].is_string()) continue;
            const std::string id = element["jobId"].get<std::string>();
            const auto entry = jobsentry::selectJobEntry(barrier.value(), id);
            if (entry) {
                require(jobsentry::isCanonicalJobId(id), "selected ids are canonical");
                // The same bytes as request and task: compared, never trusted.
                (void)jobsentry::sourceMatches(entry.value(), id, bytes, bytes);
            }
        }
    }
    try {
        const auto request = json::parse(bytes);
        const auto scope = jobsentry::scopeFolder(&request);
        if (scope) require(scope.value() == "dorvo" || scope.value().size() == 69, "scope is dorvo or apps/<sha256>");
    } catch (const json::JsonError&) {
    }

    // The input split at NUL bytes as a command line of each program.
    std::vector<std::string> words{"program"};
    std::size_t start = 0;
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        if (at == bytes.size() || bytes[at] == '\0') {
            words.push_back(bytes.substr(start, at - start));
            start = at + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());
    if (const auto request = jobsentry::Request::parse(argc, argv.data())) {
        require(argc == 3 || argc == 4 || argc == 7 || argc == 8, "jobsentry word counts");
    }
    if (const auto request = handoffscope::Request::parse(argc, argv.data())) {
        require(argc == 2 || argc == 4 || argc == 6 || argc == 7 || argc == 9, "handoffscope word counts");
        require(!request->lockPath.empty() && request->lockPath.front() == '/', "absolute lock path");
    }
    return 0;
}
