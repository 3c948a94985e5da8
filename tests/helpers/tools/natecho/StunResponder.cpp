#include "helpers/tools/natecho/StunResponder.h"

#include <arpa/inet.h>
#include <poll.h>

#include <cstring>
#include <stdexcept>

namespace vessik::test {

namespace {

constexpr uint32_t kCookie = 0x2112A442;

void put16(std::string& out, uint16_t value) {
    out += static_cast<char>(value >> 8);
    out += static_cast<char>(value & 0xff);
}

void put32(std::string& out, uint32_t value) {
    put16(out, static_cast<uint16_t>(value >> 16));
    put16(out, static_cast<uint16_t>(value & 0xffff));
}

uint16_t get16(const std::string& bytes, std::size_t at) {
    return static_cast<uint16_t>((static_cast<uint8_t>(bytes[at]) << 8) | static_cast<uint8_t>(bytes[at + 1]));
}

}  // namespace

std::string describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6.sin6_port));
}

std::string bindingRequest(const std::string& transactionId, uint16_t type, uint16_t length, uint32_t cookie) {
    std::string out;
    put16(out, type);
    put16(out, length);
    put32(out, cookie);
    out += transactionId.substr(0, 12);
    out.resize(20, 'x');
    return out;
}

std::string successResponse(const std::string& request, const sockaddr_storage& from) {
    std::string attribute;
    std::string cookieAndId = request.substr(4, 16);
    if (from.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
        put16(attribute, 0x0001);
        put16(attribute, static_cast<uint16_t>(ntohs(v4.sin_port) ^ (kCookie >> 16)));
        put32(attribute, ntohl(v4.sin_addr.s_addr) ^ kCookie);
    } else {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
        put16(attribute, 0x0002);
        put16(attribute, static_cast<uint16_t>(ntohs(v6.sin6_port) ^ (kCookie >> 16)));
        for (std::size_t i = 0; i < 16; ++i)
            attribute += static_cast<char>(v6.sin6_addr.s6_addr[i] ^ static_cast<uint8_t>(cookieAndId[i]));
    }
    std::string out;
    put16(out, 0x0101);
    put16(out, static_cast<uint16_t>(4 + attribute.size()));
    out += cookieAndId;
    put16(out, 0x0020);
    put16(out, static_cast<uint16_t>(attribute.size()));
    out += attribute;
    return out;
}

std::string mappedAddress(const std::string& response) {
    if (response.size() < 20) return {};
    const std::string cookieAndId = response.substr(4, 16);
    std::size_t at = 20;
    while (at + 4 <= response.size()) {
        const uint16_t type = get16(response, at);
        const uint16_t length = get16(response, at + 2);
        if (at + 4 + length > response.size()) return {};
        if (type == 0x0020 && length >= 8) {
            sockaddr_storage address{};
            const uint16_t port = get16(response, at + 6) ^ static_cast<uint16_t>(kCookie >> 16);
            if (response[at + 5] == 0x01) {
                auto& v4 = reinterpret_cast<sockaddr_in&>(address);
                v4.sin_family = AF_INET;
                v4.sin_port = htons(port);
                uint32_t raw = 0;
                for (std::size_t i = 0; i < 4; ++i) raw = (raw << 8) | static_cast<uint8_t>(response[at + 8 + i]);
                v4.sin_addr.s_addr = htonl(raw ^ kCookie);
            } else if (length >= 20) {
                auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
                v6.sin6_family = AF_INET6;
                v6.sin6_port = htons(port);
                for (std::size_t i = 0; i < 16; ++i)
                    v6.sin6_addr.s6_addr[i] = static_cast<uint8_t>(response[at + 8 + i] ^ cookieAndId[i]);
            }
            return describe(address);
        }
        at += 4 + ((length + 3u) & ~3u);
    }
    return {};
}

StunResponder::StunResponder(int family, const std::string& address, Reply reply) : m_reply(std::move(reply)) {
    m_socket.reset(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_storage local{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto& v4 = reinterpret_cast<sockaddr_in&>(local);
        v4.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &v4.sin_addr);
        length = sizeof v4;
    } else {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(local);
        v6.sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr);
        length = sizeof v6;
    }
    if (!m_socket || ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&local), length) != 0)
        throw std::runtime_error("the responder cannot bind " + address);
    ::getsockname(m_socket.get(), reinterpret_cast<sockaddr*>(&local), &length);
    m_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(local).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(local).sin6_port);
    m_thread = std::thread([this] { serve(); });
}

StunResponder::~StunResponder() {
    m_stop = true;
    m_thread.join();
}

std::vector<std::string> StunResponder::sources() const {
    std::lock_guard guard(m_lock);
    return m_sources;
}

void StunResponder::serve() {
    char buffer[2048];
    while (!m_stop) {
        pollfd watched{m_socket.get(), POLLIN, 0};
        if (::poll(&watched, 1, 20) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n =
            ::recvfrom(m_socket.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0) continue;
        {
            std::lock_guard guard(m_lock);
            m_sources.push_back(describe(from));
        }
        ++m_received;
        for (const auto& answer : m_reply(std::string(buffer, static_cast<std::size_t>(n)), from))
            ::sendto(m_socket.get(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

}  // namespace vessik::test
