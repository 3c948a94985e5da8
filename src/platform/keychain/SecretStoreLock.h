#pragma once

#include <optional>
#include <string>

#include "common/UniqueFd.h"

namespace vessik::keychain {

// The store's own exclusive lock, a private file in the user's runtime folder
// ($XDG_RUNTIME_DIR). Held from a lookup to the add or update it decided; released when the
// object goes away. Waits as long as another holder keeps it.
class SecretStoreLock {
public:
    static constexpr const char* kFileName = "vessik-secret-store.lock";

    // nullopt when the runtime folder is unset or not absolute, or the lock file cannot be
    // opened, is not a private regular file of this user, or cannot be locked.
    static std::optional<SecretStoreLock> acquire();
    // The same in a given folder.
    static std::optional<SecretStoreLock> acquireIn(const std::string& folder);

private:
    explicit SecretStoreLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;
};

}  // namespace vessik::keychain
