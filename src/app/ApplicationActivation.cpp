#include "app/ApplicationActivation.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QTimer>

#include "app/ConnectorLog.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

constexpr int kActivateTimeoutMs = 5'000;

}  // namespace

ApplicationActivation::ApplicationActivation(std::function<void()> activated, QObject* parent)
    : QObject(parent), m_activated(std::move(activated)) {}

bool ApplicationActivation::publish() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        qCInfo(appLog) << "no session bus; other copies cannot activate this one";
        return false;
    }
    if (!bus.registerObject(kObjectPath, this, QDBusConnection::ExportScriptableSlots)) return false;
    const QDBusReply<QDBusConnectionInterface::RegisterServiceReply> reply =
        bus.interface()->registerService(ConnectorInstallation::bundleID, QDBusConnectionInterface::DontQueueService,
                                         QDBusConnectionInterface::DontAllowReplacement);
    if (!reply.isValid() || reply.value() != QDBusConnectionInterface::ServiceRegistered) {
        qCWarning(appLog) << "the application's bus name has another owner";
        bus.unregisterObject(kObjectPath);
        return false;
    }
    return true;
}

bool ApplicationActivation::activate(pid_t pid, const std::function<bool(pid_t)>& trusted) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(ConnectorInstallation::bundleID);
    if (!owner.isValid() || owner.value().isEmpty()) return false;
    const QDBusReply<uint> ownerPid = bus.interface()->servicePid(owner.value());
    if (!ownerPid.isValid() || static_cast<pid_t>(ownerPid.value()) != pid || !trusted(pid)) {
        qCWarning(appLog) << "the application's bus name is not owned by the genuine copy" << pid;
        return false;
    }
    // Sent to the owner's unique name, so a new owner of the well-known name is never asked.
    QDBusMessage call = QDBusMessage::createMethodCall(owner.value(), kObjectPath, kInterface, "Activate");
    call << QVariantMap();
    const QDBusMessage answer = bus.call(call, QDBus::Block, kActivateTimeoutMs);
    return answer.type() == QDBusMessage::ReplyMessage;
}

void ApplicationActivation::Activate(const QVariantMap&) {
    qCInfo(appLog) << "activated by another copy";
    // After the reply: the caller quits as soon as it has it.
    QTimer::singleShot(0, this, [this] {
        if (m_activated) m_activated();
    });
}

}  // namespace vessik
