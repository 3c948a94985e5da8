#include "helpers/guards/sockpeek/Listening.h"

#include <string>

namespace vessik::sockpeek {
namespace {

// The descriptor list may take at most 4 MiB at eight bytes an entry.
constexpr std::size_t kMaxDescriptors = (std::size_t{4} << 20) / 8;

}  // namespace

std::optional<bool> listensOn(const proc::ProcFs& procfs, pid_t pid, uint16_t port) {
    const auto files = procfs.readOpenFiles(pid);
    if (!files || files->size() > kMaxDescriptors) return std::nullopt;
    const auto sockets = procfs.listeningTcpSocketsOf(pid);
    if (!sockets) return std::nullopt;
    for (const auto& socket : *sockets) {
        if (socket.port != port) continue;
        const std::string target = "socket:[" + std::to_string(socket.inode) + "]";
        for (const auto& file : *files) {
            if (file.target == target) return true;
        }
    }
    return false;
}

}  // namespace vessik::sockpeek
