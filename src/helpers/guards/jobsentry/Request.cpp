/*
 * Turns the command line into a Request, choosing the mode by the first argument together with an
 * exact argument count. Anything else, including a malformed pid, gives an empty result and no
 * partly filled request.
 */
#include "helpers/guards/jobsentry/Request.h"

#include <charconv>
#include <cstring>
#include <string_view>

namespace vessik::jobsentry {
namespace {

// The whole text must be the number: "12x", " 12", "+12" and a value too large for pid_t are
// refused. "-5" does parse; ProcessJudge::info turns away pids below 2.
std::optional<pid_t> decimal(std::string_view text) {
    pid_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<Request> Request::parse(int argc, const char* const* argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view first = argv[1];
    Request request;
    // argc includes the program name, so 3 means the option and one operand.
    if (first == "--release" && argc == 3) {
        request.mode = Mode::release;
        request.barrier = argv[2];
        return request;
    }
    if (first == "--adopt" && argc == 4) {
        request.mode = Mode::adopt;
        request.barrier = argv[2];
        request.jobId = argv[3];
        return request;
    }
    if (first == "--verify" && argc == 7) {
        const auto node = decimal(argv[4]);
        const auto runner = decimal(argv[6]);
        if (!node || !runner) return std::nullopt;
        request.mode = Mode::verify;
        request.barrier = argv[2];
        request.jobId = argv[3];
        request.node = *node;
        request.runtimeRoot = argv[5];
        request.runner = *runner;
        return request;
    }
    // The language is taken as given; taskFileName decides later whether it is known.
    if (first == "--inspect" && argc == 8) {
        const auto runner = decimal(argv[2]);
        const auto parent = decimal(argv[3]);
        if (!runner || !parent) return std::nullopt;
        request.mode = Mode::inspect;
        request.runner = *runner;
        request.parent = *parent;
        request.runtimeRoot = argv[4];
        request.jobDirectory = argv[5];
        request.taskDirectory = argv[6];
        request.language = argv[7];
        return request;
    }
    return std::nullopt;
}

}  // namespace vessik::jobsentry
