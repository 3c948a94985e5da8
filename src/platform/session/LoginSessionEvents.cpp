/*
 * Turns D-Bus signals from logind and the screen saver into Qt signals. The constructor subscribes
 * to sleep and screen saver events at once, but the session's own signals need an object path,
 * which findSession requests by pid and hands to followSession. Lock, unlock and activity changes
 * that happen before that reply are therefore not reported.
 */
#include "platform/session/LoginSessionEvents.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QDBusVariant>
#include <QLoggingCategory>
#include <QPointer>

#include <QCoro/QCoroDBusPendingCall>

namespace vessik {

namespace {

Q_LOGGING_CATEGORY(sessionLog, "vessik.session")

}  // namespace

LoginSessionEvents::LoginSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent)
    : QObject(parent), m_system(std::move(system)), m_session(std::move(session)) {
    if (m_system.isConnected()) {
        m_system.connect(kLogindService, kLogindPath, kManagerInterface, "PrepareForSleep", this,
                         SLOT(onPrepareForSleep(bool)));
        (void)findSession();
    }
    if (m_session.isConnected()) {
        // Screen savers announce themselves on either of the two customary paths.
        for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"})
            m_session.connect(kScreenSaverService, path, kScreenSaverService, "ActiveChanged", this,
                              SLOT(onScreenSaverActive(bool)));
    }
}

QCoro::Task<> LoginSessionEvents::findSession() {
    auto call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kManagerInterface, "GetSessionByPID");
    call << static_cast<uint>(::getpid());
    // This object may be destroyed while the coroutine waits. The guarded pointer is null then, so
    // the check after the await has to come before any use of a member.
    QPointer self(this);
    const QDBusReply<QDBusObjectPath> reply = co_await m_system.asyncCall(call);
    if (!self) co_return;
    if (!reply.isValid()) {
        qCInfo(sessionLog) << "no login session to follow:" << reply.error().name();
        co_return;
    }
    followSession(reply.value().path());
}

void LoginSessionEvents::followSession(const QString& path) {
    // Stored before sessionFound is emitted, so that a slot connected to it can already read
    // sessionPath; the subscriptions have been requested by then too.
    m_sessionPath = path;
    m_system.connect(kLogindService, path, kSessionInterface, "Lock", this, SLOT(onLock()));
    m_system.connect(kLogindService, path, kSessionInterface, "Unlock", this, SLOT(onUnlock()));
    m_system.connect(kLogindService, path, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                     SLOT(onSessionProperties(QString, QVariantMap, QStringList)));
    emit sessionFound(path);
}

void LoginSessionEvents::onPrepareForSleep(bool start) { emit preparingForSleep(start); }
void LoginSessionEvents::onLock() { emit lockedChanged(true); }
void LoginSessionEvents::onUnlock() { emit lockedChanged(false); }
void LoginSessionEvents::onScreenSaverActive(bool active) { emit screenSaverActiveChanged(active); }

void LoginSessionEvents::onSessionProperties(const QString& interface, const QVariantMap& changed,
                                        const QStringList& /*invalidated*/) {
    // PropertiesChanged serves every interface on the object path, so changes of other interfaces
    // arrive here as well.
    if (interface != kSessionInterface) return;
    auto active = changed.find("Active");
    // A change without a new value for Active, for example one that only lists it as invalidated,
    // emits nothing.
    if (active == changed.end()) return;
    QVariant value = active.value();
    // A value may arrive still wrapped in a QDBusVariant; without unwrapping, the type check below
    // would drop it.
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    if (value.typeId() == QMetaType::Bool) emit activeChanged(value.toBool());
}

}  // namespace vessik
