#include "support/dbus/PrivateSessionBus.h"

#include <chrono>
#include <memory>

#include "support/SpawnedProcess.h"

namespace vessik::test {

QString privateSessionBusAddress() {
    static std::unique_ptr<SpawnedProcess> daemon;
    static QString address;
    if (!daemon) {
        daemon = std::make_unique<SpawnedProcess>(
            ProcessLaunch{.argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
                          .input = Stream::null,
                          .error = Stream::null,
                          .killedWithTest = true});
        daemon->runUntil([] { return daemon->out().find('\n') != std::string::npos; }, std::chrono::seconds(10));
        const std::string out = daemon->out();
        address = QString::fromStdString(out.substr(0, out.find('\n')));
    }
    return address;
}

QDBusConnection privateSessionBus(const QString& name) {
    return QDBusConnection::connectToBus(privateSessionBusAddress(), name);
}

}  // namespace vessik::test
