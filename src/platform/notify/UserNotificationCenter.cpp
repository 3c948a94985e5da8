#include "platform/notify/UserNotificationCenter.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QVariantMap>

#include <QCoro/QCoroDBusPendingCall>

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
    add(Request{QString(), title, body, true}, std::move(done));
}

void UserNotificationCenter::add(const Request& request, std::function<void(uint32_t)> done) {
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, kPath, kInterface, QStringLiteral("Notify"));
    uint32_t replaces = 0;
    if (!request.identifier.isEmpty()) {
        const auto shown = m_byIdentifier.find(request.identifier);
        if (shown != m_byIdentifier.end()) replaces = shown->second;
    }
    // The "default" action is the click on the notification itself.
    const QStringList actions = request.clickable ? QStringList{QStringLiteral("default"), QString()} : QStringList{};
    call << QCoreApplication::applicationName() << uint(replaces) << QString() << request.title << request.body
         << actions << QVariantMap{} << int(-1);
    post(std::move(call), request.identifier, std::move(done));
}

QCoro::Task<> UserNotificationCenter::post(QDBusMessage call, QString identifier, std::function<void(uint32_t)> done) {
    QPointer self(this);
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    QDBusPendingCall posting = m_bus.asyncCall(call, kAnswerMs);
    const QDBusReply<uint> reply = co_await posting;
    if (!self) co_return;
    const uint32_t id = reply.isValid() ? reply.value() : 0;
    if (id != 0) {
        m_posted.insert(id);
        if (!identifier.isEmpty()) m_byIdentifier[identifier] = id;
    }
    if (done) done(id);
}

void UserNotificationCenter::capabilities(std::function<void(std::optional<QStringList>)> done) {
    askCapabilities(QDBusMessage::createMethodCall(m_service, kPath, kInterface, QStringLiteral("GetCapabilities")),
                    std::move(done));
}

QCoro::Task<> UserNotificationCenter::askCapabilities(QDBusMessage call,
                                                      std::function<void(std::optional<QStringList>)> done) {
    QPointer self(this);
    QDBusPendingCall asking = m_bus.asyncCall(call, kAnswerMs);
    const QDBusReply<QStringList> reply = co_await asking;
    if (!self) co_return;
    if (done) done(reply.isValid() ? std::optional<QStringList>(reply.value()) : std::nullopt);
}

void UserNotificationCenter::actionInvoked(uint id, const QString& action) {
    // The service broadcasts every application's clicks; only our own are answered.
    if (action != QLatin1String("default") || !m_posted.contains(id)) return;
    if (m_delegate) m_delegate->userNotificationCenterDidReceive(id);
}

void UserNotificationCenter::closed(uint id, uint) {
    m_posted.erase(id);
    std::erase_if(m_byIdentifier, [id](const auto& entry) { return entry.second == id; });
}

}  // namespace vessik
