#pragma once

#include <QDBusContext>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>

namespace vessik::test {

// The one session of the fake logind: its id, its object and its lock hint.
inline constexpr const char* kFakeSessionId = "37";
inline constexpr const char* kFakeSessionPath = "/org/freedesktop/login1/session/_37";

// logind's manager as far as our clients ask it: which session a process is in, and which object
// a session id names (any other id is no session).
class FakeLogindManager : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public:
    uint askedPid = 0;

public slots:
    QDBusObjectPath GetSessionByPID(uint pid);
    QDBusObjectPath GetSession(const QString& id);
};

// The session object: its lock hint, read through org.freedesktop.DBus.Properties.
class FakeLogindSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool LockedHint READ lockedHint)

public:
    bool locked = false;
    bool lockedHint() const { return locked; }
};

}  // namespace vessik::test
