#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QPointer>

#include "app/ApplicationActivation.h"
#include "app/ConnectorAppDelegate.h"
#include "app/ConnectorMainWindow.h"
#include "app/ConnectorModel.h"
#include "app/ConnectorSettingsView.h"

namespace vessik {

// The application: its delegate, its one model (made on first use and kept for the whole run),
// the main window and the settings window.
class VessikConnectorApp : public QObject {
    Q_OBJECT

public:
    using EnvironmentFactory = std::function<ConnectorModel::Environment()>;

    explicit VessikConnectorApp(EnvironmentFactory environment, QObject* parent = nullptr);
    VessikConnectorApp(EnvironmentFactory environment, ConnectorAppDelegate::Environment delegate,
                       QObject* parent = nullptr);
    ~VessikConnectorApp() override;

    // Hooks the ledger's texts and the widgets' titles to the catalog; once per process.
    static void prepareLocalization();

    ConnectorAppDelegate& delegate() const { return *m_delegate; }
    ConnectorModel& model();

    // Shows (and first builds) the one main window; each appearance hands the delegate its
    // objects and starts the model.
    ConnectorMainWindow& showMainWindow();
    ConnectorSettingsView& showSettings();
    ConnectorMainWindow* mainWindow() const { return m_mainWindow; }
    ConnectorSettingsView* settingsWindow() const { return m_settings; }

private:
    void mainWindowAppeared();
    void serveActivation();

    EnvironmentFactory m_environment;
    std::unique_ptr<ConnectorAppDelegate> m_delegate;
    std::unique_ptr<ConnectorModel> m_model;
    QPointer<ConnectorMainWindow> m_mainWindow;
    QPointer<ConnectorSettingsView> m_settings;
    std::unique_ptr<ApplicationActivation> m_activation;
};

}  // namespace vessik
