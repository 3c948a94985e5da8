// The store in this process against a real gnome-keyring: the rules the helpers build on.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/keychain/KeyringDaemon.h"
#include "platform/keychain/SecretServiceStore.h"

namespace vessik::test {
namespace {

using keychain::SecretServiceStore;
using keychain::SecretStoreError;
using keychain::SecretStoreLock;

constexpr const char* kService = "org.vessik.test-store";

// Points this process at the fixture's bus and runtime folder before the store connects.
void adopt(const KeyringDaemon& keyring) {
    for (const std::string& entry : keyring.environment()) {
        const auto equals = entry.find('=');
        if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("XDG_RUNTIME_DIR="))
            ::setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
    }
}

TEST(SecretStore, keepsOneBinarySecretPerAccountAndRefusesWhatItCannotTrust) {
    KeyringDaemon keyring;
    adopt(keyring);
    auto opened = SecretServiceStore::open();
    ASSERT_TRUE(opened);
    auto& store = *opened.value();
    auto lock = SecretStoreLock::acquire();
    ASSERT_TRUE(lock);

    // Binary secrets come back byte for byte, NUL and high bytes included.
    const std::string binary("\0\x01\xff\x80zz\0", 7);
    ASSERT_TRUE(store.add(*lock, kService, "one", binary));
    auto found = store.lookup(kService, "one");
    ASSERT_TRUE(found);
    ASSERT_TRUE(found.value());
    EXPECT_EQ(*found.value(), binary);
    EXPECT_FALSE(store.lookup(kService, "none").value());

    // Add never makes a second item; update needs the one item.
    auto again = store.add(*lock, kService, "one", "other");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SecretStoreError::exists);
    auto missing = store.update(*lock, kService, "none", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), SecretStoreError::missing);
    ASSERT_TRUE(store.update(*lock, kService, "one", "replaced"));
    EXPECT_EQ(keyring.secrets({{"service", kService}, {"account", "one"}}), std::vector<std::string>{"replaced"});

    // A duplicate planted beside it is refused by every operation and left as it is.
    keyring.plant({{"service", kService}, {"account", "one"}}, "planted");
    for (const auto& error : {store.lookup(kService, "one").error(), store.update(*lock, kService, "one", "x").error(),
                              store.add(*lock, kService, "one", "x").error()}) {
        EXPECT_TRUE(error == SecretStoreError::duplicate || error == SecretStoreError::exists);
    }
    EXPECT_EQ(keyring.count({{"service", kService}, {"account", "one"}}), 2u);

    // The listing counts every item of the service before reading any, and needs an account on each.
    keyring.plant({{"service", kService}, {"account", "two"}}, "2");
    auto listed = store.accounts(kService, 3);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 3u);
    auto over = store.accounts(kService, 2);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), SecretStoreError::tooMany);
    keyring.plant({{"service", kService}}, "no account");
    auto malformed = store.accounts(kService, 10);
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error(), SecretStoreError::malformed);

    // A locked collection stays locked: every operation fails at once.
    keyring.lockDefault();
    EXPECT_EQ(store.lookup(kService, "two").error(), SecretStoreError::locked);
    EXPECT_EQ(store.accounts(kService, 10).error(), SecretStoreError::locked);
    EXPECT_EQ(store.add(*lock, kService, "three", "3").error(), SecretStoreError::locked);
    EXPECT_TRUE(keyring.defaultLocked());
}

}  // namespace
}  // namespace vessik::test
