#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "platform/session/LoginSessionEvents.h"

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

// The login session's events (`LoginSessionEvents`: logind on `system`, the screen saver on `session`)
// and the application's own state, screens and quit. The screen saver coming on counts as sleep.
class QuibSessionEvents : public QuibSystemEvents {
    Q_OBJECT

public:
    QuibSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent = nullptr);

    bool applicationActive() const override;
    // The logind session object followed, empty until logind named it.
    const QString& sessionPath() const { return m_login.sessionPath(); }

signals:
    void sessionFound(const QString& path);

private:
    void watchApplication();

    LoginSessionEvents m_login;
};

}  // namespace vessik
