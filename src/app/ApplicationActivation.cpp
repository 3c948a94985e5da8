#include "app/ApplicationActivation.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusReply>
#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroDBusPendingCall>

#include "app/ConnectorLog.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

constexpr int kActivateTimeoutMs = 5'000;
// RequestName's flag and answers, the bus daemon's numbers: never queued, and without the flag
// that allows replacement no later copy takes the name over.
constexpr uint kDoNotQueue = 0x4;
constexpr uint kPrimaryOwner = 1;
constexpr uint kAlreadyOwner = 4;

}  // namespace

ApplicationActivation::ApplicationActivation(std::function<void()> activated, QObject* parent)
    : QObject(parent), m_activated(std::move(activated)) {}

QCoro::Task<bool> ApplicationActivation::publish() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        qCInfo(appLog) << "no session bus; other copies cannot activate this one";
        co_return false;
    }
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) co_return false;
    QPointer self(this);
    // Named first: g++ 12 mishandles temporaries inside a co_await expression.
    QDBusPendingCall requesting = bus.interface()->asyncCall(
        QStringLiteral("RequestName"), QString::fromLatin1(ConnectorInstallation::bundleID), kDoNotQueue);
    const QDBusMessage requested = co_await requesting;
    const QDBusReply<uint> reply(requested);
    if (!reply.isValid() || (reply.value() != kPrimaryOwner && reply.value() != kAlreadyOwner)) {
        qCWarning(appLog) << "the application's bus name has another owner";
        if (self) bus.unregisterObject(kObjectPath);
        co_return false;
    }
    co_return self != nullptr;
}

QCoro::Task<bool> ApplicationActivation::activate(pid_t pid, std::function<bool(pid_t)> trusted) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) co_return false;
    QDBusPendingCall asking = bus.interface()->asyncCall(QStringLiteral("GetNameOwner"),
                                                         QString::fromLatin1(ConnectorInstallation::bundleID));
    const QDBusMessage asked = co_await asking;
    const QDBusReply<QString> owner(asked);
    if (!owner.isValid() || owner.value().isEmpty()) co_return false;
    QDBusPendingCall askingPid =
        bus.interface()->asyncCall(QStringLiteral("GetConnectionUnixProcessID"), owner.value());
    const QDBusMessage askedPid = co_await askingPid;
    const QDBusReply<uint> ownerPid(askedPid);
    if (!ownerPid.isValid() || static_cast<pid_t>(ownerPid.value()) != pid || !trusted(pid)) {
        qCWarning(appLog) << "the application's bus name is not owned by the genuine copy" << pid;
        co_return false;
    }
    // Sent to the owner's unique name, so a new owner of the well-known name is never asked.
    QDBusMessage call = QDBusMessage::createMethodCall(owner.value(), kObjectPath, kInterface, "Activate");
    call << QVariantMap();
    QDBusPendingCall activating = bus.asyncCall(call, kActivateTimeoutMs);
    const QDBusMessage answer = co_await activating;
    co_return answer.type() == QDBusMessage::ReplyMessage;
}

void ApplicationActivation::Activate(const QVariantMap&) {
    qCInfo(appLog) << "activated by another copy";
    // After the reply: the caller quits as soon as it has it.
    QTimer::singleShot(0, this, [this] {
        if (m_activated) m_activated();
    });
}

}  // namespace vessik
