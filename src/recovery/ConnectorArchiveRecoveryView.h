#pragma once

#include <optional>

#include <QDialog>
#include <QPointer>

#include "supervision/ConnectorDesktopStatus.h"

#include "recovery/ConnectorArchiveRecoveryModel.h"

namespace vessik {

// The backup-recovery sheet for the model and the status shown when it opened. A placeholder
// until the recovery component fills it; it closes like any sheet.
class ConnectorArchiveRecoveryView : public QDialog {
    Q_OBJECT

public:
    ConnectorArchiveRecoveryView(ConnectorArchiveRecoveryModel* model, std::optional<ConnectorDesktopStatus> status,
                                 QWidget* parent = nullptr);

    ConnectorArchiveRecoveryModel* model() const { return m_model; }
    const std::optional<ConnectorDesktopStatus>& status() const { return m_status; }

private:
    QPointer<ConnectorArchiveRecoveryModel> m_model;
    std::optional<ConnectorDesktopStatus> m_status;
};

}  // namespace vessik
