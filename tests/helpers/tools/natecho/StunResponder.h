#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/UniqueFd.h"

namespace vessik::test {

// "address:port" of a socket address ("[v6]:port" for IPv6).
std::string describe(const sockaddr_storage& address);

// STUN messages as a server and a client of the relay write them.
std::string bindingRequest(const std::string& transactionId, uint16_t type = 0x0001, uint16_t length = 0,
                           uint32_t cookie = 0x2112A442);
// A Binding Success Response to `request` that carries `from` as XOR-MAPPED-ADDRESS.
std::string successResponse(const std::string& request, const sockaddr_storage& from);
// The XOR-MAPPED-ADDRESS of a response, described as describe() does; empty if it has none.
std::string mappedAddress(const std::string& response);

// A UDP STUN server on its own thread; `reply` decides what each received datagram gets back.
class StunResponder {
public:
    using Reply = std::function<std::vector<std::string>(const std::string& datagram, const sockaddr_storage& from)>;

    // Binds `address` (port 0 picks one) in the calling thread's network namespace.
    StunResponder(int family, const std::string& address, Reply reply);
    ~StunResponder();

    uint16_t port() const { return m_port; }
    int received() const { return m_received.load(); }
    std::vector<std::string> sources() const;

    static Reply answering() {
        return [](const std::string& datagram, const sockaddr_storage& from) {
            if (datagram.size() < 20) return std::vector<std::string>{};
            return std::vector<std::string>{successResponse(datagram, from)};
        };
    }
    static Reply silent() {
        return [](const std::string&, const sockaddr_storage&) { return std::vector<std::string>{}; };
    }

private:
    void serve();

    UniqueFd m_socket;
    uint16_t m_port = 0;
    Reply m_reply;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_received{0};
    mutable std::mutex m_lock;
    std::vector<std::string> m_sources;
    std::thread m_thread;
};

}  // namespace vessik::test
