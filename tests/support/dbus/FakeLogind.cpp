#include "support/dbus/FakeLogind.h"

namespace vessik::test {

QDBusObjectPath FakeLogindManager::GetSessionByPID(uint pid) {
    askedPid = pid;
    return QDBusObjectPath(kFakeSessionPath);
}

QDBusObjectPath FakeLogindManager::GetSession(const QString& id) {
    if (id == kFakeSessionId) return QDBusObjectPath(kFakeSessionPath);
    sendErrorReply("org.freedesktop.login1.NoSuchSession", "No session '" + id + "' known");
    return {};
}

}  // namespace vessik::test
