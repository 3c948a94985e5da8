#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/Result.h"
#include "platform/keychain/SecretStoreLock.h"

namespace vessik::keychain {

// Why the store could not answer. Callers that collapse every cause into one answer may
// ignore which; the distinction is for tests and diagnostics.
enum class SecretStoreError {
    unavailable,  // no Secret Service, no default collection, or the service refused a call
    locked,       // the default collection or an item is locked: we never unlock or prompt
    duplicate,    // more than one item for one service and account
    exists,       // add: an item for the service and account is already there
    missing,      // update: no item for the service and account
    tooMany,      // a listing beyond its limit
    malformed,    // an item of the service without a string account
};

// Secrets of the user's default keychain collection, one binary secret per (service, account).
// Nothing here ever unlocks a collection or shows a prompt: such a call fails instead. The
// service itself allows duplicate items; this store treats more than one match as a failure,
// and its add and update require the caller to hold the store's lock across the lookup that
// decided them, so two processes cannot both add.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret of the one item for (service, account); nullopt when there is none.
    virtual Result<std::optional<std::string>, SecretStoreError> lookup(std::string_view service,
                                                                        std::string_view account) = 0;
    // The accounts of every item of the service, in the service's order; more than `limit`
    // items fail before any of them is read.
    virtual Result<std::vector<std::string>, SecretStoreError> accounts(std::string_view service,
                                                                        std::size_t limit) = 0;
    // A new item; fails when one exists already.
    virtual Result<std::monostate, SecretStoreError> add(const SecretStoreLock& held, std::string_view service,
                                                         std::string_view account, std::string_view secret) = 0;
    // Replaces the secret of the one existing item.
    virtual Result<std::monostate, SecretStoreError> update(const SecretStoreLock& held, std::string_view service,
                                                            std::string_view account, std::string_view secret) = 0;
};

}  // namespace vessik::keychain
