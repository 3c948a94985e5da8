#include "platform/notify/UserNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace vessik {

UserNotificationCenter& UserNotificationCenter::current() {
    static auto* center =
        new UserNotificationCenter(QDBusConnection::sessionBus(), kService, QCoreApplication::instance());
    return *center;
}

UserNotificationCenter::UserNotificationCenter(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent), m_bus(bus), m_service(std::move(service)) {
    m_bus.connect(m_service, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(actionInvoked(uint, QString)));
    m_bus.connect(m_service, kPath, kInterface, QStringLiteral("NotificationClosed"), this, SLOT(closed(uint, uint)));
}

void UserNotificationCenter::add(const QString& title, const QString& body, std::function<void(uint32_t)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, kPath, kInterface, QStringLiteral("Notify"));
    // The "default" action is the click on the notification itself.
    call << QCoreApplication::applicationName() << uint(0) << QString() << title << body
         << QStringList{QStringLiteral("default"), QString()} << QVariantMap{} << int(-1);
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 5000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, done = std::move(done)] {
        watcher->deleteLater();
        const QDBusPendingReply<uint> reply = *watcher;
        const uint32_t id = reply.isValid() ? reply.value() : 0;
        if (id != 0) m_posted.insert(id);
        if (done) done(id);
    });
}

void UserNotificationCenter::actionInvoked(uint id, const QString& action) {
    // The service broadcasts every application's clicks; only our own are answered.
    if (action != QLatin1String("default") || !m_posted.contains(id)) return;
    if (m_delegate) m_delegate->userNotificationCenterDidReceive(id);
}

void UserNotificationCenter::closed(uint id, uint) { m_posted.erase(id); }

}  // namespace vessik
