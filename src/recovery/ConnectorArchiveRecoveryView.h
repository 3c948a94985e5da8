#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "recovery/ConnectorArchiveRecoveryModel.h"
#include "supervision/ConnectorDesktopStatus.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vessik {

// The sheet in which the user approves a new device's recovery of one backup: the pending
// requests with their codes, one approve button per committed archive in each, a confirmation,
// refresh and close. Everything listed comes from the model.
class ConnectorArchiveRecoveryView : public QDialog {
    Q_OBJECT

public:
    ConnectorArchiveRecoveryView(ConnectorArchiveRecoveryModel* model, std::optional<ConnectorDesktopStatus> status,
                                 QWidget* parent = nullptr);

    ConnectorArchiveRecoveryModel* model() const { return m_model; }
    const std::optional<ConnectorDesktopStatus>& status() const { return m_status; }
    // The status of the latest poll; the automatic refresh is not started again.
    void setStatus(std::optional<ConnectorDesktopStatus> status) { m_status = std::move(status); }

    // The open confirmation, while a request and an archive are selected.
    QDialog* confirmation() const { return m_confirmation; }

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void done(int result) override;

private:
    void render();
    void buildMoreRows();
    void retranslate();
    void select(const ConnectorArchiveRecoveryModel::Request& request,
                const ConnectorArchiveRecoveryModel::Archive& archive);
    void clearSelection();
    void confirm();

    QPointer<ConnectorArchiveRecoveryModel> m_model;
    std::optional<ConnectorDesktopStatus> m_status;
    std::optional<ConnectorArchiveRecoveryModel::Request> m_request;
    std::optional<ConnectorArchiveRecoveryModel::Archive> m_archive;
    std::optional<uint64_t> m_appearanceRefresh;
    bool m_appeared = false;

    QLabel* m_title = nullptr;
    QLabel* m_explanation = nullptr;
    QScrollArea* m_scroll = nullptr;
    QWidget* m_list = nullptr;
    QVBoxLayout* m_rows = nullptr;
    // What the rows show: copies of the model's lists when they were last built.
    std::vector<ConnectorArchiveRecoveryModel::Request> m_shownRequests;
    std::vector<ConnectorArchiveRecoveryModel::Archive> m_shownArchives;  // the committed ones
    std::size_t m_builtRows = 0;
    bool m_rowsShown = false;
    std::vector<QPushButton*> m_approveButtons;  // of the rows built
    QLabel* m_notice = nullptr;
    QPushButton* m_refresh = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_close = nullptr;
    QPointer<QDialog> m_confirmation;
};

}  // namespace vessik
