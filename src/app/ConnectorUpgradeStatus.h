#pragma once

#include <optional>

#include <QWidget>

#include "supervision/ConnectorRuntime.h"

class QPushButton;

namespace vessik {

class ConnectorButton;
class ConnectorKeyLabel;
class UILocalizedText;

// The upgrade and port block of the main window: the supervisor's upgrade notice, the port
// controls for the finding it holds, the two upgrade confirmations and the diagnostic copy.
class ConnectorUpgradeStatus : public QWidget {
    Q_OBJECT

public:
    explicit ConnectorUpgradeStatus(QWidget* parent = nullptr);

    void render(const ConnectorRuntime& runtime);
    // Whether the diagnostic copy is built; without it the button stays disabled and says so.
    void setCopyDiagnosticOffered(bool offered);
    // The finding the clean button was last rendered with.
    const std::optional<ConnectorRuntime::PortConflict>& renderedConflict() const { return m_conflict; }

signals:
    // The user asks to clean the port for the finding shown with the button.
    void cleanRequested(const std::optional<ConnectorRuntime::PortConflict>& finding);
    void recheckRequested();
    void completeUpgradeRequested();
    void forceUpgradeRequested();
    void copyDiagnosticRequested();

private:
    UILocalizedText* m_notice = nullptr;
    QWidget* m_cleaning = nullptr;
    ConnectorButton* m_clean = nullptr;
    ConnectorButton* m_recheck = nullptr;
    ConnectorButton* m_complete = nullptr;
    ConnectorButton* m_force = nullptr;
    ConnectorButton* m_copy = nullptr;
    std::optional<ConnectorRuntime::PortConflict> m_conflict;
};

}  // namespace vessik
