#include "helpers/tools/dirsafe/WorkspaceRequest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace vessik::dirsafe {
namespace {

// One field up to its NUL; false when it is empty, too long, or the input ends first.
bool readField(int fd, char* buffer, std::size_t capacity) {
    std::size_t length = 0;
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return false;
        if (byte == '\0') break;
        if (length + 1 >= capacity) return false;
        buffer[length++] = byte;
    }
    buffer[length] = '\0';
    return length > 0;
}

bool relativePathShapeOk(const char* path) {
    const std::size_t length = std::strlen(path);
    return path[0] != '/' && path[length - 1] != '/' && std::strstr(path, "//") == nullptr;
}

}  // namespace

bool number(const char* text, uint64_t& out) {
    if (text[0] == '\0') return false;
    uint64_t value = 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const auto digit = static_cast<uint64_t>(*p - '0');
        if (value > (kMax - digit) / 10) return false;
        value = value * 10 + digit;
    }
    out = value;
    return true;
}

bool WorkspaceRequest::read(int fd) {
    if (!readField(fd, root, sizeof root) || !readField(fd, device, sizeof device) ||
        !readField(fd, inode, sizeof inode) || !readField(fd, path, sizeof path)) {
        return false;
    }
    return path[0] != '\0' && number(device, deviceNumber) && number(inode, inodeNumber) && root[0] == '/' &&
           relativePathShapeOk(path);
}

}  // namespace vessik::dirsafe
