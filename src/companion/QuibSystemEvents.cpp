/*
 * Gathers login session, screen saver, screen and application changes into the few signals of the
 * base class. Construction makes all the connections, after which events are forwarded as they
 * arrive; only the active state is asked for on demand.
 */
#include "companion/QuibSystemEvents.h"

#include <QGuiApplication>
#include <QScreen>

namespace vessik {

QuibSessionEvents::QuibSessionEvents(QDBusConnection system, QDBusConnection session, QObject* parent)
    : QuibSystemEvents(parent), m_login(std::move(system), std::move(session)) {
    connect(&m_login, &LoginSessionEvents::sessionFound, this, &QuibSessionEvents::sessionFound);
    connect(&m_login, &LoginSessionEvents::preparingForSleep, this, &QuibSystemEvents::sleepingChanged);
    connect(&m_login, &LoginSessionEvents::screenSaverActiveChanged, this, &QuibSystemEvents::sleepingChanged);
    connect(&m_login, &LoginSessionEvents::lockedChanged, this, &QuibSystemEvents::lockedChanged);
    connect(&m_login, &LoginSessionEvents::activeChanged, this, &QuibSystemEvents::sessionActiveChanged);
    watchApplication();
}

void QuibSessionEvents::watchApplication() {
    // With no QGuiApplication at construction, only the login events are forwarded; this is not
    // tried again later.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) emit applicationActivated();
    });
    // Available geometry is watched too, since it can change while the screen's size stays the
    // same.
    auto watchScreen = [this](QScreen* screen) {
        connect(screen, &QScreen::geometryChanged, this, &QuibSystemEvents::screensChanged);
        connect(screen, &QScreen::availableGeometryChanged, this, &QuibSystemEvents::screensChanged);
    };
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
    // The loop above covers only the screens present now. The lambda holds its own copy of
    // watchScreen because the local one is gone when this method returns.
    connect(app, &QGuiApplication::screenAdded, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        emit screensChanged();
    });
    connect(app, &QGuiApplication::screenRemoved, this, &QuibSystemEvents::screensChanged);
    connect(app, &QGuiApplication::primaryScreenChanged, this, &QuibSystemEvents::screensChanged);
    connect(app, &QCoreApplication::aboutToQuit, this, &QuibSystemEvents::terminating);
}

// The cast comes first, so without a QGuiApplication the answer is false.
bool QuibSessionEvents::applicationActive() const {
    return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) &&
           QGuiApplication::applicationState() == Qt::ApplicationActive;
}

}  // namespace vessik
