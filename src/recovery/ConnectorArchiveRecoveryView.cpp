#include "recovery/ConnectorArchiveRecoveryView.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "recovery/ConnectorArchiveRecoveryModel.h"

namespace vessik {

ConnectorArchiveRecoveryView::ConnectorArchiveRecoveryView(ConnectorArchiveRecoveryModel* model,
                                                           std::optional<ConnectorDesktopStatus> status,
                                                           QWidget* parent)
    : QDialog(parent), m_model(model), m_status(std::move(status)) {
    setObjectName("archiveRecovery.sheet");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(buttons);
}

}  // namespace vessik
