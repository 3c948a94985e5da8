#pragma once

#include <cstddef>
#include <cstdint>

namespace vessik::dirsafe {

// The four NUL-ended fields on standard input, in fixed buffers.
struct WorkspaceRequest {
    static constexpr std::size_t kPathBuffer = 4096;  // up to 4,095 bytes and the NUL
    static constexpr std::size_t kNumberBuffer = 64;  // up to 63 digits and the NUL

    char root[kPathBuffer] = {};
    char device[kNumberBuffer] = {};
    char inode[kNumberBuffer] = {};
    char path[kPathBuffer] = {};
    uint64_t deviceNumber = 0;
    uint64_t inodeNumber = 0;

    // Reads the fields one byte at a time (nothing after the fourth NUL) and checks them.
    // False when the request breaks a rule: the caller answers "WORKSPACE_PATH_INVALID".
    bool read(int fd);
};

// A non-empty run of decimal digits that fits an unsigned 64-bit value.
bool number(const char* text, uint64_t& out);

}  // namespace vessik::dirsafe
