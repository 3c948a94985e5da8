#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QIcon>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include "app/ConnectorFeatures.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "platform/notify/UserNotificationCenter.h"
#include "supervision/CodexReopening.h"
#include "supervision/DiagnosticExport.h"
#include "updates/ConnectorUpdater.h"

class QMenu;
class QSystemTrayIcon;

namespace vessik {

// The application delegate: puts the tray item up with its menu and rebuilds the menu when the
// language or the offered release changes, brings the main window forward (menu, tray click,
// a click on one of the application's notifications), and ends the interface on request while
// the peer runtime keeps running. It learns the floating companion, the supervisor and the
// updater each time the main window appears.
class ConnectorAppDelegate : public QObject, public UserNotificationCenterDelegate {
    Q_OBJECT

public:
    // What the delegate takes from its surroundings; tests replace any part.
    struct Environment {
        std::function<std::optional<std::string>()> bundleIdentifier;
        std::function<bool()> systemTrayAvailable;
        std::function<void()> terminate;
        UserNotificationCenter* notifications = nullptr;  // the session bus's when null
        // Which features this build does; ConnectorFeatures::built when empty.
        FeatureAvailability featureAvailable;
    };
    static Environment standardEnvironment();

    explicit ConnectorAppDelegate(QObject* parent = nullptr);
    explicit ConnectorAppDelegate(Environment environment, QObject* parent = nullptr);
    ~ConnectorAppDelegate() override;

    ConnectorQuibFloatingController* floatingQuib() const { return m_floatingQuib; }
    DiagnosticExport* diagnostics() const { return m_diagnostics; }
    CodexReopening* codex() const { return m_codex; }
    ConnectorUpdater* updater() const { return m_updater; }

    void setFloatingQuib(ConnectorQuibFloatingController* controller) { m_floatingQuib = controller; }
    void setDiagnostics(DiagnosticExport* diagnostics) { m_diagnostics = diagnostics; }
    void setCodex(CodexReopening* codex) { m_codex = codex; }
    // The menu's update entry follows this updater's release from now on.
    void setUpdater(ConnectorUpdater* updater);

    void applicationDidFinishLaunching();
    // With a tray item, closing the last window leaves the application in the tray; without
    // one, it ends the interface (the runtime keeps running). Decided once the item is up.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return !hasStatusItem(); }
    bool applicationShouldHandleReopen();

    // Whether a tray item keeps the application reachable once its windows are closed.
    bool hasStatusItem() const { return m_menuItem != nullptr; }
    QSystemTrayIcon* menuItem() const { return m_menuItem.get(); }
    // The tray item's menu as last built; it exists even where the desktop has no tray.
    QMenu* menu() const { return m_menu.get(); }
    void rebuildMenu();

    // ---- menu actions ----
    void showWindow();
    void wakeQuib();
    void hideQuib();
    void exportDiagnostic();
    void openSharedCodex();
    void checkUpdate();
    void quitUI();

    void userNotificationCenterDidReceive(uint32_t notification) override;

    // The tray's symbol, drawn in the accent colour.
    static QIcon statusIcon();
    // The symbol with the application's badge over its corner; the plain symbol without one.
    static QIcon badgedIcon(const QString& badge);

private:
    bool updaterOffersRelease() const { return m_updater && m_updater->release(); }
    void followRelease();

    Environment m_env;
    std::unique_ptr<QSystemTrayIcon> m_menuItem;
    std::unique_ptr<QMenu> m_menu;
    QPointer<ConnectorQuibFloatingController> m_floatingQuib;
    QPointer<DiagnosticExport> m_diagnostics;
    QPointer<CodexReopening> m_codex;
    QPointer<ConnectorUpdater> m_updater;
    // Language changes and newly offered releases both arrive as in-application notifications.
    QMetaObject::Connection m_languageObserver;
    QMetaObject::Connection m_updaterChanges;
    // Whether the menu as last built names an offered release.
    bool m_menuOffersRelease = false;
};

}  // namespace vessik
