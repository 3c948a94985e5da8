#include "helpers/tools/linkscout/RouteDump.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/UniqueFd.h"

namespace vessik::linkscout {

namespace {

template <class T>
bool readValue(const uint8_t* data, std::size_t length, T& value) {
    if (length < sizeof(T)) return false;
    std::memcpy(&value, data, sizeof(T));
    return true;
}

void addMultipath(const uint8_t* data, std::size_t length, const DefaultRoute& base,
                  std::vector<DefaultRoute>& routes) {
    std::size_t at = 0;
    while (at + sizeof(rtnexthop) <= length) {
        rtnexthop hop{};
        std::memcpy(&hop, data + at, sizeof hop);
        if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > length - at) return;
        DefaultRoute route = base;
        route.interfaceIndex = static_cast<unsigned>(hop.rtnh_ifindex);
        if (route.interfaceIndex != 0) routes.push_back(route);
        at += RTNH_ALIGN(hop.rtnh_len);
    }
}

void addRoute(const uint8_t* data, std::size_t length, std::vector<DefaultRoute>& routes) {
    rtmsg header{};
    if (!readValue(data, length, header)) return;
    if ((header.rtm_family != AF_INET && header.rtm_family != AF_INET6) || header.rtm_dst_len != 0 ||
        header.rtm_type != RTN_UNICAST)
        return;
    uint32_t table = header.rtm_table;
    DefaultRoute route;
    route.family = header.rtm_family;
    const uint8_t* multipath = nullptr;
    std::size_t multipathLength = 0;
    std::size_t at = NLMSG_ALIGN(sizeof header);
    while (at + sizeof(rtattr) <= length) {
        rtattr attribute{};
        std::memcpy(&attribute, data + at, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || attribute.rta_len > length - at) return;
        const uint8_t* payload = data + at + RTA_LENGTH(0);
        const std::size_t payloadLength = attribute.rta_len - RTA_LENGTH(0);
        uint32_t value = 0;
        switch (attribute.rta_type) {
        case RTA_TABLE:
            if (readValue(payload, payloadLength, value)) table = value;
            break;
        case RTA_OIF:
            if (readValue(payload, payloadLength, value)) route.interfaceIndex = value;
            break;
        case RTA_PRIORITY:
            if (readValue(payload, payloadLength, value)) route.metric = value;
            break;
        case RTA_MULTIPATH:
            multipath = payload;
            multipathLength = payloadLength;
            break;
        default: break;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    if (table != RT_TABLE_MAIN) return;
    if (route.interfaceIndex != 0) routes.push_back(route);
    if (multipath) addMultipath(multipath, multipathLength, route, routes);
}

}  // namespace

DumpProgress parseRouteMessages(const uint8_t* bytes, std::size_t length, uint32_t sequence,
                                std::vector<DefaultRoute>& routes) {
    std::size_t at = 0;
    while (at + sizeof(nlmsghdr) <= length) {
        nlmsghdr header{};
        std::memcpy(&header, bytes + at, sizeof header);
        if (header.nlmsg_len < sizeof(nlmsghdr) || header.nlmsg_len > length - at) return DumpProgress::failed;
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_DONE) return DumpProgress::done;
            if (header.nlmsg_type == NLMSG_ERROR) return DumpProgress::failed;
            if (header.nlmsg_type == RTM_NEWROUTE)
                addRoute(bytes + at + NLMSG_HDRLEN, header.nlmsg_len - NLMSG_HDRLEN, routes);
        }
        at += NLMSG_ALIGN(header.nlmsg_len);
    }
    return DumpProgress::more;
}

int64_t monotonicMs() {
    timespec now{};
    if (::clock_gettime(CLOCK_MONOTONIC, &now) != 0) return -1;
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::optional<std::vector<DefaultRoute>> dumpDefaultRoutes(int64_t deadlineMs) {
    UniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!socket) return std::nullopt;
    constexpr uint32_t kSequence = 1;
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = kSequence;
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(socket.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(request.header.nlmsg_len))
        return std::nullopt;

    std::vector<DefaultRoute> routes;
    alignas(nlmsghdr) static uint8_t buffer[32768];
    for (;;) {
        const int64_t now = monotonicMs();
        if (now < 0 || now >= deadlineMs) return std::nullopt;
        pollfd watched{socket.get(), POLLIN, 0};
        const int ready = ::poll(&watched, 1, static_cast<int>(deadlineMs - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        sockaddr_nl from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(socket.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return std::nullopt;
        if (from.nl_pid != 0) continue;  // only the kernel answers a dump
        switch (parseRouteMessages(buffer, static_cast<std::size_t>(n), kSequence, routes)) {
        case DumpProgress::done: return routes;
        case DumpProgress::failed: return std::nullopt;
        case DumpProgress::more: break;
        }
    }
}

}  // namespace vessik::linkscout
