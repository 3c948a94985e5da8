#include "helpers/guards/handoffscope/Request.h"

#include <charconv>
#include <string_view>

namespace vessik::handoffscope {
namespace {

template <class T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<Expected> expected(const char* pid, const char* seconds, const char* microseconds) {
    const auto p = decimal<pid_t>(pid);
    const auto s = decimal<uint64_t>(seconds);
    const auto u = decimal<uint64_t>(microseconds);
    if (!p || !s || !u) return std::nullopt;
    return Expected{*p, *s, *u};
}

}  // namespace

std::optional<Request> Request::parse(int argc, const char* const* argv) {
    if (argc < 2) return std::nullopt;
    Request request;
    request.lockPath = argv[1];
    if (request.lockPath.empty() || request.lockPath.front() != '/') return std::nullopt;
    const int extra = argc - 2;
    const std::string_view flag = extra > 0 ? argv[2] : "";
    switch (extra) {
    case 0: return request;
    case 2:
        if (flag != "--jobs") return std::nullopt;
        request.barrier = argv[3];
        return request;
    case 4: {
        const auto owner = expected(argv[3], argv[4], argv[5]);
        if (!owner) return std::nullopt;
        request.mode = Mode::stop;
        request.owner = *owner;
        request.stopFlagAccepted = flag == "--stop" || flag == "--stop-with-jobs";
        return request;
    }
    case 5: {
        if (flag != "--stop-with-jobs") return std::nullopt;
        const auto owner = expected(argv[3], argv[4], argv[5]);
        if (!owner) return std::nullopt;
        request.mode = Mode::stop;
        request.owner = *owner;
        request.barrier = argv[6];
        return request;
    }
    case 7: {
        if (flag == "--stop-confirmed") {
            request.mode = Mode::stopConfirmed;
        } else if (flag == "--stop-active-confirmed") {
            request.mode = Mode::stopActiveConfirmed;
        } else if (flag == "--force-stop-confirmed") {
            request.mode = Mode::forceStopConfirmed;
        } else {
            return std::nullopt;
        }
        const auto owner = expected(argv[3], argv[4], argv[5]);
        const auto node = expected(argv[6], argv[7], argv[8]);
        if (!owner || !node) return std::nullopt;
        request.owner = *owner;
        request.node = *node;
        return request;
    }
    default: return std::nullopt;
    }
}

}  // namespace vessik::handoffscope
