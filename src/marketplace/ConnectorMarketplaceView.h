#pragma once

#include <QDialog>
#include <QPointer>

#include "marketplace/ConnectorMarketplaceModel.h"

namespace vessik {

// The marketplace sheet for the model, opening on `initialTab` (0 is the first tab). A
// placeholder until the marketplace component fills it; it never owns the model.
class ConnectorMarketplaceView : public QDialog {
    Q_OBJECT

public:
    ConnectorMarketplaceView(ConnectorMarketplaceModel* model, int initialTab, QWidget* parent = nullptr);

    ConnectorMarketplaceModel* model() const { return m_model; }
    int selectedTab() const { return m_selectedTab; }

private:
    QPointer<ConnectorMarketplaceModel> m_model;
    int m_selectedTab;
};

}  // namespace vessik
