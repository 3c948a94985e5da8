#include "helpers/guards/solotoken/LaunchRequest.h"

namespace vessik::solotoken {

std::optional<LaunchRequest> LaunchRequest::parse(int argc, const char* const* argv) {
    if (argc < 4) return std::nullopt;
    LaunchRequest request{argv[1], argv[2], {}};
    if (request.lockPath.empty() || request.lockPath.front() != '/') return std::nullopt;
    if (request.program.empty() || request.program.front() != '/') return std::nullopt;
    for (int i = 3; i < argc; ++i) request.arguments.emplace_back(argv[i]);
    return request;
}

}  // namespace vessik::solotoken
