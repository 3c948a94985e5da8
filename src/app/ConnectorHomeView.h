#pragma once

#include <functional>
#include <optional>

#include <QColor>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QUuid>

#include "app/ConnectorModel.h"

class QPushButton;
class QTimer;

namespace vessik {

class ConnectorArchiveRecoveryView;
class ConnectorBindingsCard;
class ConnectorButton;
class ConnectorMarketplaceView;
class ConnectorNetworkCard;
class ConnectorPairingCard;
class ConnectorUpdateCard;
class ConnectorUpgradeStatus;
class UILocalizedText;

// The main window's content: one scrolling column with the header, the action and tools rows,
// the update card, the diagnostic notice, the upgrade and port block, the pairing card (re-read
// against the clock every second), the paired-devices, network, companion and permissions
// cards and the footer; and the window's alerts and sheets. Everything it shows is the
// application model's published state; every action is one call into a model.
class ConnectorHomeView : public QScrollArea {
    Q_OBJECT

public:
    using Clock = std::function<TimePoint()>;

    explicit ConnectorHomeView(ConnectorModel* model, QWidget* parent = nullptr, Clock clock = {});
    ~ConnectorHomeView() override;

    ConnectorModel* model() const { return m_model; }
    const QColor& accent() const { return m_accent; }

    // The pairing card for the given moment; the timeline calls it every second.
    void pairingCard(TimePoint now);

    // The window's dialogs, as they stand.
    bool showsArchiveRecovery() const { return !m_archiveRecovery.isNull(); }
    bool showsMarketplace() const { return !m_marketplace.isNull(); }
    bool confirmsMigration() const { return !m_migrationAlert.isNull(); }
    bool confirmsRestore() const { return !m_restoreAlert.isNull(); }
    bool confirmsUpgrade() const { return !m_upgradeAlert.isNull(); }
    bool confirmsForceUpgrade() const { return !m_forceUpgradeAlert.isNull(); }
    bool showsPortConflict() const { return !m_portAlert.isNull(); }
    const std::optional<ConnectorRuntime::PortConflict>& presentedPortConflict() const {
        return m_presentedPortConflict;
    }
    QMessageBox* portConflictAlert() const { return m_portAlert; }

    static constexpr std::chrono::seconds kPairingTick{1};

signals:
    void settingsRequested();
    // After each drawing of the model's state.
    void rendered();

protected:
    bool focusNextPrevChild(bool next) override;

private:
    QWidget* header();
    QWidget* actionRow();
    QWidget* toolsRow();
    QWidget* footer();
    void scheduleRender();
    void render();
    void presentPortConflict(std::optional<ConnectorRuntime::PortConflict> finding);
    void showPortConflictAlert();
    void confirmPresentedPortConflict();
    QMessageBox* confirmation(const char* identifier, const char* title, const char* message, const char* confirm,
                              bool destructive, std::function<void()> action);
    void revealDiagnosticFile();

    QPointer<ConnectorModel> m_model;
    QColor m_accent;
    Clock m_clock;

    QPointer<ConnectorArchiveRecoveryView> m_archiveRecovery;
    QPointer<ConnectorMarketplaceView> m_marketplace;
    QPointer<QMessageBox> m_migrationAlert;
    QPointer<QMessageBox> m_restoreAlert;
    QPointer<QMessageBox> m_upgradeAlert;
    QPointer<QMessageBox> m_forceUpgradeAlert;
    QPointer<QMessageBox> m_portAlert;
    std::optional<ConnectorRuntime::PortConflict> m_presentedPortConflict;
    std::optional<QUuid> m_seenPortPrompt;

    bool m_renderPending = false;
    QTimer* m_timeline = nullptr;
    ConnectorButton* m_export = nullptr;
    QWidget* m_exportProgress = nullptr;
    ConnectorButton* m_reveal = nullptr;
    ConnectorButton* m_checkUpdate = nullptr;
    QPushButton* m_codex = nullptr;
    ConnectorUpdateCard* m_updateCard = nullptr;
    UILocalizedText* m_diagnosticNotice = nullptr;
    ConnectorUpgradeStatus* m_upgradeStatus = nullptr;
    ConnectorPairingCard* m_pairingCard = nullptr;
    ConnectorBindingsCard* m_bindingsCard = nullptr;
    ConnectorNetworkCard* m_networkCard = nullptr;
};

}  // namespace vessik
