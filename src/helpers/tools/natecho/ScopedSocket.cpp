#include "helpers/tools/natecho/ScopedSocket.h"

#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#ifndef SO_BINDTOIFINDEX
#define SO_BINDTOIFINDEX 62
#endif

namespace vessik::natecho {

namespace {

bool boundByName(const UniqueFd& socket, unsigned index, const char* name) {
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) != 0)
        return false;
    char bound[IF_NAMESIZE] = {};
    socklen_t length = sizeof bound;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_BINDTODEVICE, bound, &length) != 0) return false;
    // The name could have moved to another link since it was looked up; the index decides.
    return ::if_nametoindex(bound) == index && std::strcmp(bound, name) == 0;
}

}  // namespace

bool bindToInterface(const UniqueFd& socket, unsigned index, const char* name) {
    const int wanted = static_cast<int>(index);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &wanted, sizeof wanted) != 0) {
        if (errno != ENOPROTOOPT) return false;
        return boundByName(socket, index, name);
    }
    int bound = 0;
    socklen_t length = sizeof bound;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_BINDTOIFINDEX, &bound, &length) != 0) return false;
    return length == sizeof bound && bound == wanted;
}

}  // namespace vessik::natecho
