#pragma once

#include <memory>

#include "platform/keychain/SecretStore.h"

namespace vessik::keychain {

// The store on the Secret Service of the session bus (gnome-keyring and its peers), through
// libsecret. Items carry the attributes "service" and "account" and a binary secret; only the
// collection behind the alias "default" is searched and written. A prompt that the service
// hands back (to unlock, or to create a collection) is dismissed at once and fails the call.
// GLib's log output is silenced for the whole process, so no message of the library ever
// reaches a helper's standard streams.
class SecretServiceStore final : public SecretStore {
public:
    // Connects to the service and opens a transfer session; nullopt-like failure when there is
    // no service.
    static Result<std::unique_ptr<SecretServiceStore>, SecretStoreError> open();
    ~SecretServiceStore() override;

    Result<std::optional<std::string>, SecretStoreError> lookup(std::string_view service,
                                                                std::string_view account) override;
    Result<std::vector<std::string>, SecretStoreError> accounts(std::string_view service, std::size_t limit) override;
    Result<std::monostate, SecretStoreError> add(const SecretStoreLock& held, std::string_view service,
                                                 std::string_view account, std::string_view secret) override;
    Result<std::monostate, SecretStoreError> update(const SecretStoreLock& held, std::string_view service,
                                                    std::string_view account, std::string_view secret) override;

    struct Connection;

private:
    explicit SecretServiceStore(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> m_connection;
};

}  // namespace vessik::keychain
