// The user is told about an update: the badge every time, and once per build the in-application
// and the system notification; and the last application-side failure is kept for diagnosis.
#include <QPointer>

#include "localization/UILocalized.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DockTile.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorUpdater.h"
#include "updates/UpdatesLog.h"

namespace vessik {

// Answers come through two callbacks in turn, first the service's capabilities and then the
// notification's id. The centre may be destroyed in between, so the guard is tested again in the
// first of them.
ConnectorUpdater::Deliver ConnectorUpdater::notificationsOf(UserNotificationCenter& center) {
    return [guard = QPointer<UserNotificationCenter>(&center)](const UserNotificationCenter::Request& request,
                                                               std::function<void(Delivery)> done) {
        if (!guard) return done(Delivery::notAllowed);
        guard->capabilities([guard, request, done](std::optional<QStringList> capabilities) {
            if (!guard || !capabilities) return done(Delivery::notAllowed);
            auto shown = request;
            // The notification is offered as clickable only if the service lists "actions" among
            // its capabilities.
            shown.clickable = capabilities->contains(QStringLiteral("actions"));
            // An id of 0 means the service took nothing.
            guard->add(shown, [done](uint32_t id) { done(id != 0 ? Delivery::delivered : Delivery::failed); });
        });
    };
}

void ConnectorUpdater::notifyOnce() {
    if (!m_release) return;
    m_env.dockTile->setBadgeLabel(QString::fromUtf8(kBadge));
    // A copy, because listeners of the post below may change m_release.
    const Release release = *m_release;
    // If build 42 is announced as available and later becomes ready, the second call only sets the
    // badge. Any other number is announced, a lower one too.
    if (release.build == m_notifiedBuild) return;
    // Remembered before anything is sent, so a failed delivery is not repeated for this build.
    m_notifiedBuild = release.build;
    m_defaults.set(kNotifiedKey, release.build);
    m_env.inApp->post(QString::fromLatin1(kAvailable));
    // The system notification is limited to the bundle with this identifier; the badge and the
    // in-application post above happen regardless.
    if (m_env.bundle->identifier != std::optional<std::string>(ConnectorInstallation::bundleID)) return;

    UserNotificationCenter::Request request;
    request.identifier = QStringLiteral("vessik-connector-update-%1").arg(release.build);
    request.title =
        QStringLiteral("Vessik Connector %1 (%2)").arg(QString::fromStdString(release.version)).arg(release.build);
    request.body = UILocalized(m_phase == "ready" ? QStringLiteral("Connector 更新已准备好，打开应用即可安装。")
                                                  : QStringLiteral("Connector 有新版本，打开应用即可下载更新。"));
    const auto deliver = m_env.deliver ? m_env.deliver : notificationsOf(UserNotificationCenter::current());
    QPointer self(this);
    // The answer may arrive after the updater is gone. notAllowed is not recorded, since
    // switched-off notifications are the user's choice and no failure.
    deliver(request, [self](Delivery delivery) {
        if (!self || delivery != Delivery::failed) return;
        qCWarning(updatesLog) << "update notification not delivered";
        self->recordUIFailure("UPDATE_NOTIFICATION_UNAVAILABLE");
    });
}

// Codes outside these four are dropped silently, so a new one must be added here to reach the
// report. One key holds the record, and a later failure overwrites it.
void ConnectorUpdater::recordUIFailure(const std::string& code) {
    if (code != "UPDATE_HELPER_UNAVAILABLE" && code != "UPDATE_PENDING_INVALID" &&
        code != "UPDATE_INSTALLER_OPEN_FAILED" && code != "UPDATE_NOTIFICATION_UNAVAILABLE")
        return;
    m_defaults.set(kLastUIFailureKey, json::Json{{"reasonCode", code}, {"atMs", m_clock.nowMs()}});
}

}  // namespace vessik
