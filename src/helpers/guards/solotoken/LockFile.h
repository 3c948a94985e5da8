#pragma once

#include <optional>
#include <string>

#include "common/UniqueFd.h"

namespace vessik::solotoken {

// The single-instance lock file: a regular file of the real user with no group or other bits.
// A file that fails the checks is never locked, changed or repaired.
class LockFile {
public:
    static std::optional<LockFile> openPrivate(const std::string& path);

    // Exclusive and non-blocking; false whenever the lock cannot be had.
    bool tryExclusive();
    int fd() const { return m_fd.get(); }
    // Closing the descriptor releases the lock.
    void close() { m_fd.reset(); }

private:
    explicit LockFile(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace vessik::solotoken
