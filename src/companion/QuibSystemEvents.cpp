#include "companion/QuibSystemEvents.h"

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>

#include "companion/CompanionLog.h"

namespace vessik {

QuibSessionEvents::QuibSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent)
    : QuibSystemEvents(parent), m_system(std::move(system)), m_session(std::move(session)) {
    if (m_system.isConnected()) {
        m_system.connect(kLogindService, kLogindPath, kManagerInterface, "PrepareForSleep", this,
                         SLOT(onPrepareForSleep(bool)));
        auto call = QDBusMessage::createMethodCall(kLogindService, kLogindPath, kManagerInterface, "GetSessionByPID");
        call << static_cast<uint>(::getpid());
        auto* watcher = new QDBusPendingCallWatcher(m_system.asyncCall(call), this);
        connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* done) {
            done->deleteLater();
            QDBusPendingReply<QDBusObjectPath> reply = *done;
            if (reply.isError()) {
                qCInfo(lcCompanion) << "no login session to follow:" << reply.error().name();
                return;
            }
            followSession(reply.value().path());
        });
    }
    if (m_session.isConnected()) {
        // Screen savers announce themselves on either of the two customary paths.
        for (const char* path : {"/org/freedesktop/ScreenSaver", "/ScreenSaver"})
            m_session.connect(kScreenSaverService, path, kScreenSaverService, "ActiveChanged", this,
                              SLOT(onScreenSaverActive(bool)));
    }
    watchApplication();
}

void QuibSessionEvents::followSession(const QString& path) {
    m_sessionPath = path;
    m_system.connect(kLogindService, path, kSessionInterface, "Lock", this, SLOT(onLock()));
    m_system.connect(kLogindService, path, kSessionInterface, "Unlock", this, SLOT(onUnlock()));
    m_system.connect(kLogindService, path, "org.freedesktop.DBus.Properties", "PropertiesChanged", this,
                     SLOT(onSessionProperties(QString, QVariantMap, QStringList)));
    emit sessionFound(path);
}

void QuibSessionEvents::watchApplication() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) emit applicationActivated();
    });
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &QuibSystemEvents::screensChanged);
        connect(screen, &QScreen::availableGeometryChanged, this, &QuibSystemEvents::screensChanged);
    };
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    connect(app, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        emit screensChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &QuibSystemEvents::screensChanged);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &QuibSystemEvents::screensChanged);
    connect(app, &QCoreApplication::aboutToQuit, this, &QuibSystemEvents::terminating);
}

bool QuibSessionEvents::applicationActive() const {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

void QuibSessionEvents::onPrepareForSleep(bool start) { emit sleepingChanged(start); }
void QuibSessionEvents::onLock() { emit lockedChanged(true); }
void QuibSessionEvents::onUnlock() { emit lockedChanged(false); }
void QuibSessionEvents::onScreenSaverActive(bool active) { emit sleepingChanged(active); }

void QuibSessionEvents::onSessionProperties(const QString& interface, const QVariantMap& changed,
                                            const QStringList& /*invalidated*/) {
    if (interface != kSessionInterface) return;
    auto active = changed.find("Active");
    if (active == changed.end()) return;
    QVariant value = active.value();
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    if (value.typeId() == QMetaType::Bool) emit sessionActiveChanged(value.toBool());
}

}  // namespace vessik
