// natecho: relays the runtime's STUN Binding Requests to one server through a UDP socket scoped
// to one interface, and passes matching Binding Success Responses back, for at most 5 seconds.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/UniqueFd.h"
#include "helpers/tools/natecho/RelayArguments.h"
#include "helpers/tools/natecho/ScopedSocket.h"
#include "helpers/tools/natecho/StunFrame.h"

using namespace vessik;
using namespace vessik::natecho;

namespace {

constexpr int kExitRelayed = 0;
constexpr int kExitArguments = 2;
constexpr int kExitSocket = 10;
constexpr int kExitInterface = 11;
constexpr int kExitConnect = 12;
constexpr int kExitReady = 13;

constexpr int64_t kRelayMs = 5000;
constexpr int kMostRequests = 4;

// Writes all bytes to standard output; a write of 0 bytes or any failure but EINTR fails.
bool output(const uint8_t* bytes, std::size_t length) {
    std::size_t written = 0;
    while (written < length) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes + written, length - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

int64_t now_ms() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A caller may start us with standard output closed; the socket must not take its place.
UniqueFd aboveStandardDescriptors(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) return UniqueFd(fd);
    UniqueFd low(fd);
    return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

class Relay {
public:
    explicit Relay(const UniqueFd& socket) : m_socket(socket) {}

    void run() {
        const int64_t start = now_ms();
        if (start < 0) return;
        const int64_t deadline = start + kRelayMs;
        for (;;) {
            const int64_t now = now_ms();
            if (now < 0) return;
            const int64_t left = deadline - now;
            if (left < 1) return;

            pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {m_socket.get(), POLLIN, 0}};
            const int ready = ::poll(watched, 2, static_cast<int>(left));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return;

            if ((watched[0].revents & (POLLIN | POLLHUP)) != 0 && !takeInput()) return;
            if ((watched[1].revents & POLLIN) != 0 && !passResponse()) return;
            if (((watched[0].revents | watched[1].revents) & (POLLERR | POLLNVAL)) != 0) return;
        }
    }

private:
    // Reads toward the next 20-byte request and sends it once complete; false ends the relay.
    bool takeInput() {
        const ssize_t n = ::read(STDIN_FILENO, m_reading + m_have, kStunHeaderSize - m_have);
        if (n < 0 && errno == EINTR) return true;
        if (n <= 0) return false;
        m_have += static_cast<std::size_t>(n);
        if (m_have < kStunHeaderSize) return true;
        m_have = 0;

        if (!isBareBindingRequest(m_reading)) return false;
        if (m_sent == kMostRequests) return false;
        if (m_sent > 0 && std::memcmp(m_reading, m_request, kStunHeaderSize) != 0) return false;
        std::memcpy(m_request, m_reading, kStunHeaderSize);
        if (::send(m_socket.get(), m_request, kStunHeaderSize, 0) != static_cast<ssize_t>(kStunHeaderSize))
            return false;
        ++m_sent;
        return true;
    }

    // Receives one datagram and passes it on when it answers the request; false ends the relay.
    bool passResponse() {
        const ssize_t n = ::recv(m_socket.get(), m_datagram, sizeof m_datagram, MSG_DONTWAIT);
        if (n < 0) return true;  // a pending error shows as POLLERR and ends the relay there
        const auto length = static_cast<std::size_t>(n);
        if (m_sent == 0 || !answersRequest(m_request, m_datagram, length)) return true;
        const uint8_t prefix[2] = {static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length & 0xff)};
        return output(prefix, sizeof prefix) && output(m_datagram, length);
    }

    const UniqueFd& m_socket;
    uint8_t m_reading[kStunHeaderSize] = {};
    std::size_t m_have = 0;
    uint8_t m_request[kStunHeaderSize] = {};
    int m_sent = 0;
    uint8_t m_datagram[kLargestResponse + 1] = {};
};

}  // namespace

int main(int argc, char** argv) {
    // A caller that stops reading must show as a failed write, not as death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    const auto arguments = parseRelayArguments(argc, argv);
    if (!arguments) return kExitArguments;

    UniqueFd socket = aboveStandardDescriptors(::socket(arguments->family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket) return kExitSocket;
    if (!bindToInterface(socket, arguments->interfaceIndex, arguments->interfaceName)) return kExitInterface;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&arguments->server), arguments->serverLength) != 0)
        return kExitConnect;

    const uint8_t readyMarker[2] = {0, 0};
    if (!output(readyMarker, sizeof readyMarker)) return kExitReady;

    Relay(socket).run();
    return kExitRelayed;
}
