#pragma once

#include <QDBusConnection>
#include <QString>

namespace vessik::test {

// A connection named `name` to a bus daemon of this process's own, started on first use and
// ended with the process. Tests running at the same time each register their services, or none,
// without seeing one another's. Not connected when no daemon could be started.
QDBusConnection privateSessionBus(const QString& name);

// That daemon's address, for clients that connect on their own (empty when it could not start).
QString privateSessionBusAddress();

}  // namespace vessik::test
