#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {

// A private session bus and a real gnome-keyring-daemon on it, its login collection created and
// unlocked with a throwaway password in a throwaway home. The test reaches the Secret Service
// through its own connection (plain transfer session) to plant, inspect and lock items behind
// the programs' backs; the programs get the bus through environment().
class KeyringDaemon {
public:
    using Attributes = std::map<std::string, std::string>;

    KeyringDaemon();
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon&) = delete;
    KeyringDaemon& operator=(const KeyringDaemon&) = delete;

    // The test's environment with this home, runtime folder and bus.
    std::vector<std::string> environment() const;
    const std::string& home() const { return m_home.path(); }
    const std::string& runtimeFolder() const { return m_runtime; }

    // A new item in the default collection, even beside one with the same attributes.
    void plant(const Attributes& attributes, const std::string& secret);
    // The secrets of every item that carries these attributes, in any collection.
    std::vector<std::string> secrets(const Attributes& attributes);
    std::size_t count(const Attributes& attributes);
    // Locks the default collection, as a screen lock or a timeout would.
    void lockDefault();
    bool defaultLocked();

    struct Bus;

private:
    std::vector<std::string> homeEnvironment() const;

    TempDir m_home;
    std::string m_runtime;
    std::string m_address;
    std::unique_ptr<SpawnedProcess> m_bus;
    std::unique_ptr<SpawnedProcess> m_keyring;
    std::unique_ptr<Bus> m_connection;
};

}  // namespace vessik::test
