#pragma once

#include <optional>

#include <QPointer>

#include "app/ConnectorViewStyle.h"
#include "supervision/RecordRules.h"

namespace vessik {

class ConnectorModel;
class ConnectorPairingQRCodeRegion;
class UILocalizedText;

// The pairing card: while a valid one-time invitation exists and its QR code was rendered from
// exactly the payload in the current status, the code, its validity, the host key fingerprint
// and the copy actions; otherwise why no code is offered, the supervisor's status line and the
// legacy-service buttons. Rebuilt from the model for a given moment; it keeps no state.
class ConnectorPairingCard : public ConnectorCard {
    Q_OBJECT

public:
    explicit ConnectorPairingCard(ConnectorModel* model, QWidget* parent = nullptr);

    void render(TimePoint now);
    bool showsCode() const { return m_region != nullptr; }
    ConnectorPairingQRCodeRegion* region() const { return m_region; }

signals:
    void migrateRequested();
    void restoreRequested();

protected:
    void changeEvent(QEvent* event) override;

private:
    void showValidity();

    QPointer<ConnectorModel> m_model;
    std::optional<TimePoint> m_renderedAt;
    std::optional<int64_t> m_expiresAtMs;

    QWidget* m_valid = nullptr;
    QVBoxLayout* m_validLayout = nullptr;
    ConnectorPairingQRCodeRegion* m_region = nullptr;
    QLabel* m_validity = nullptr;
    UILocalizedText* m_fingerprint = nullptr;
    UILocalizedText* m_copyNotice = nullptr;

    QWidget* m_unavailable = nullptr;
    UILocalizedText* m_unavailableTitle = nullptr;
    UILocalizedText* m_unavailableMessage = nullptr;
    UILocalizedText* m_runtimeMessage = nullptr;
    QPushButton* m_migrate = nullptr;
    QPushButton* m_restore = nullptr;
};

}  // namespace vessik
