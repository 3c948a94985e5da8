#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace vessik {

// The desktop's changes that decide whether the floating companion may be on screen: sleep and
// wake, the login session going inactive or coming back, the screen locking and unlocking, this
// application becoming active, the screens changing and the application ending. Tests drive a
// fake; `QuibSessionEvents` is the real one.
class QuibSystemEvents : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    virtual bool applicationActive() const = 0;

signals:
    void sleepingChanged(bool sleeping);
    void sessionActiveChanged(bool active);
    void lockedChanged(bool locked);
    void applicationActivated();
    void screensChanged();
    void terminating();
};

// logind (the manager's PrepareForSleep; this process's session: Lock, Unlock and its Active
// property) on `system`, the screen saver's ActiveChanged on `session`, and the application's
// own state, screens and quit. Missing services only mean that their events never come.
class QuibSessionEvents : public QuibSystemEvents {
    Q_OBJECT

public:
    static constexpr const char* kLogindService = "org.freedesktop.login1";
    static constexpr const char* kLogindPath = "/org/freedesktop/login1";
    static constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
    static constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
    static constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";

    QuibSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent = nullptr);

    bool applicationActive() const override;
    // The logind session object followed, empty until logind named it.
    const QString& sessionPath() const { return m_sessionPath; }

signals:
    void sessionFound(const QString& path);

private slots:
    void onPrepareForSleep(bool start);
    void onLock();
    void onUnlock();
    void onSessionProperties(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void onScreenSaverActive(bool active);

private:
    void followSession(const QString& path);
    void watchApplication();

    QDBusConnection m_system;
    QDBusConnection m_session;
    QString m_sessionPath;
};

}  // namespace vessik
