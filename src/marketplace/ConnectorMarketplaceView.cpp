#include "marketplace/ConnectorMarketplaceView.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "marketplace/ConnectorMarketplaceModel.h"

namespace vessik {

ConnectorMarketplaceView::ConnectorMarketplaceView(ConnectorMarketplaceModel* model, int initialTab, QWidget* parent)
    : QDialog(parent), m_model(model), m_selectedTab(initialTab) {
    setObjectName("marketplace.sheet");
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(buttons);
}

}  // namespace vessik
