// agentpeek <pid> <port> <executablePath>: confirms that the process is the outside agent
// application of the same user, running from that executable and listening on 127.0.0.1 at the
// port, and prints its identity. Exit 0 confirmed, 1 not confirmed (silently), 2 usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/JsonLine.h"
#include "helpers/guards/agentpeek/OfficialProcess.h"
#include "helpers/guards/agentpeek/StartedText.h"
#include "platform/proc/ProcFs.h"

namespace {

using namespace vessik;

constexpr int kConfirmed = 0;
constexpr int kRefused = 1;
constexpr int kUsage = 2;
// The descriptor list may take at most 1 MiB at eight bytes an entry.
constexpr std::size_t kMaxDescriptors = (std::size_t{1} << 20) / 8;

// Signed decimal as strtol reads it, within [low, high], with nothing after the digits.
std::optional<long> parseInteger(const char* text, long low, long high) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || value < low || value > high) return std::nullopt;
    return value;
}

bool listensOnLoopback(const proc::ProcFs& procfs, pid_t pid, uint16_t port) {
    const auto files = procfs.readOpenFiles(pid);
    if (!files || files->empty() || files->size() > kMaxDescriptors) return false;
    const auto sockets = procfs.listeningTcpSocketsOf(pid);
    if (!sockets) return false;
    for (const auto& socket : *sockets) {
        if (socket.ipv6 || socket.port != port || socket.address != "127.0.0.1") continue;
        const std::string target = "socket:[" + std::to_string(socket.inode) + "]";
        for (const auto& file : *files) {
            if (file.target == target) return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 || argv[3][0] != '/') return kUsage;
    const auto pid = parseInteger(argv[1], 2, 2147483647);
    const auto port = parseInteger(argv[2], 1, 65535);
    if (!pid || !port) return kRefused;
    const std::string executablePath = argv[3];

    const proc::ProcFs procfs;
    const auto first = agentpeek::officialProcess(procfs, static_cast<pid_t>(*pid), executablePath);
    if (!first) return kRefused;
    if (!listensOnLoopback(procfs, static_cast<pid_t>(*pid), static_cast<uint16_t>(*port))) return kRefused;
    const auto second = agentpeek::officialProcess(procfs, static_cast<pid_t>(*pid), executablePath);
    if (!second || second->identity.startSeconds != first->identity.startSeconds ||
        second->identity.startMicroseconds != first->identity.startMicroseconds) {
        return kRefused;
    }

    const std::string line =
        JsonLine()
            .add("pid", static_cast<int64_t>(second->identity.pid))
            .add("uid", static_cast<uint64_t>(second->effectiveUid))
            .add("port", static_cast<int64_t>(*port))
            .add("started", agentpeek::startedText(second->identity.startSeconds, second->identity.startMicroseconds))
            .text();
    return writeLine(1, line) ? kConfirmed : kRefused;
}
