#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

namespace vessik {

// This process's login session as it changes, heard without blocking the thread it lives on:
// logind on `system` (the manager's PrepareForSleep; the session's Lock, Unlock and its Active
// property, once logind has named the session) and the screen saver's ActiveChanged on
// `session`. A missing service only means that its events never come.
class LoginSessionEvents : public QObject {
    Q_OBJECT

public:
    static constexpr const char* kLogindService = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";
    static constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
    static constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
    static constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";

    LoginSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent = nullptr);

    // The logind session object followed, empty until logind named it.
    const QString& sessionPath() const { return m_sessionPath; }

signals:
    void sessionFound(const QString& path);
    void preparingForSleep(bool start);
    void lockedChanged(bool locked);
    void activeChanged(bool active);
    void screenSaverActiveChanged(bool active);

private slots:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();
    void onSessionProperties(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void onScreenSaverActive(bool active);

private:
    QCoro::Task<> findSession();
    void followSession(const QString& path);

    QDBusConnection m_system;
    QDBusConnection m_session;
    QString m_sessionPath;
};

}  // namespace vessik
