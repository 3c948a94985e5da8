#include "helpers/guards/agentpeek/OfficialProcess.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "platform/codesign/RunningCode.h"

namespace vessik::agentpeek {
namespace {

constexpr std::string_view kAgentIdentifier = "com.deepseek.dsh";
constexpr std::string_view kVendorTeam = VESSIK_AGENT_TEAM_ID;

std::optional<std::string> realPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

}  // namespace

std::optional<OfficialReading> officialProcess(const proc::ProcFs& procfs, pid_t pid,
                                               const std::string& executablePath) {
    const auto snapshot = procfs.snapshot(pid);  // a zombie has none
    if (!snapshot) return std::nullopt;
    const uid_t self = ::getuid();
    if (snapshot->effectiveUid != self || snapshot->identity.uid != self) return std::nullopt;
    if (!snapshot->executable) return std::nullopt;
    const auto running = realPath(*snapshot->executable);
    const auto expected = realPath(executablePath);
    if (!running || !expected || *running != *expected) return std::nullopt;

    const auto signature = codesign::RunningCode::maker().check(snapshot->identity);
    if (!signature || signature->signature.adhoc) return std::nullopt;
    if (signature->signature.identifier != kAgentIdentifier || signature->signature.team != kVendorTeam) {
        return std::nullopt;
    }
    return OfficialReading{snapshot->identity, snapshot->effectiveUid};
}

}  // namespace vessik::agentpeek
