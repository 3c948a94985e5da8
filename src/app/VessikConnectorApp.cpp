#include "app/VessikConnectorApp.h"

#include <QApplication>

#include "app/ConnectorAppDelegate.h"
#include "app/ConnectorMainWindow.h"
#include "app/ConnectorSettingsView.h"
#include "companion/ledger/LedgerText.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalized.h"

namespace vessik {

VessikConnectorApp::VessikConnectorApp(EnvironmentFactory environment, QObject* parent)
    : VessikConnectorApp(std::move(environment), ConnectorAppDelegate::standardEnvironment(), parent) {}

VessikConnectorApp::VessikConnectorApp(EnvironmentFactory environment, ConnectorAppDelegate::Environment delegate,
                                       QObject* parent)
    : QObject(parent),
      m_environment(std::move(environment)),
      m_delegate(std::make_unique<ConnectorAppDelegate>(std::move(delegate))) {
    m_delegate->applicationDidFinishLaunching();
    QApplication::setQuitOnLastWindowClosed(m_delegate->applicationShouldTerminateAfterLastWindowClosed());
}

VessikConnectorApp::~VessikConnectorApp() {
    delete m_mainWindow.data();
    delete m_settings.data();
}

void VessikConnectorApp::prepareLocalization() {
    LedgerText::setLocalizer([](const std::string& source) { return UILocalized(source); });
    UICatalogTranslator::install();
}

ConnectorModel& VessikConnectorApp::model() {
    if (!m_model) {
        m_model = std::make_unique<ConnectorModel>(m_environment());
        connect(m_model.get(), &ConnectorModel::becameInterface, this, &VessikConnectorApp::serveActivation);
    }
    return *m_model;
}

ConnectorMainWindow& VessikConnectorApp::showMainWindow() {
    if (!m_mainWindow) {
        m_mainWindow = new ConnectorMainWindow(&model());
        connect(m_mainWindow, &ConnectorMainWindow::appeared, this, &VessikConnectorApp::mainWindowAppeared);
        connect(m_mainWindow, &ConnectorMainWindow::settingsRequested, this, [this] { showSettings(); });
    }
    m_mainWindow->show();
    m_mainWindow->raise();
    m_mainWindow->activateWindow();
    return *m_mainWindow;
}

ConnectorSettingsView& VessikConnectorApp::showSettings() {
    if (!m_settings) m_settings = new ConnectorSettingsView(&model().updater());
    m_settings->show();
    m_settings->raise();
    m_settings->activateWindow();
    return *m_settings;
}

void VessikConnectorApp::serveActivation() {
    if (m_activation) return;
    m_activation = std::make_unique<ApplicationActivation>([this] { showMainWindow(); });
    (void)m_activation->publish();
}

void VessikConnectorApp::mainWindowAppeared() {
    ConnectorModel& connector = model();
    m_delegate->setFloatingQuib(&connector.floatingQuib());
    m_delegate->setDiagnostics(&connector.diagnostics());
    m_delegate->setCodex(&connector.codex());
    m_delegate->setUpdater(&connector.updater());
    connector.start();
}

}  // namespace vessik
