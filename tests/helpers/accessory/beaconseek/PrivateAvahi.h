#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik::test {

// An Avahi daemon of the test's own: the calling process moves into new network and mount
// namespaces (root only), starts a private system bus there, points DBUS_SYSTEM_BUS_ADDRESS at
// it and runs avahi-daemon on that bus, its run folder on a tmpfs of its own. Services come
// from avahi-publish. Everything it started ends with it.
class PrivateAvahi {
public:
    // Enters the namespaces and brings loopback up; false (with the reason) when it cannot.
    static bool enterNamespaces(std::string& why);

    PrivateAvahi();
    ~PrivateAvahi();

    // Each waits until the step has taken effect; false on failure or time-out.
    bool startBus();
    bool startDaemon();
    void stopDaemon();
    // avahi-publish with these arguments (after the program name), until it has established.
    bool publish(const std::vector<std::string>& arguments);
    // Ends the publisher started by the publish call of this index (withdrawing its records).
    void withdraw(std::size_t index);

    const std::string& busAddress() const { return m_busAddress; }

private:
    TempDir m_folder;
    std::string m_busAddress;
    std::unique_ptr<SpawnedProcess> m_bus;
    std::unique_ptr<SpawnedProcess> m_daemon;
    std::vector<std::unique_ptr<SpawnedProcess>> m_publishers;
};

// A command through the shell, its output discarded; true when it succeeded.
bool sh(const std::string& command);

}  // namespace vessik::test
