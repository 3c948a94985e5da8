#pragma once

#include <QPointer>
#include <QWidget>

#include "marketplace/MCPMarketRecords.h"

class QVBoxLayout;

namespace vessik {

class ConnectorMarketplaceModel;

// The installed tab: one row per installation whose status is "installed", with its state and
// the buttons "设置", "更新服务", "停用" (enabled ones only) and "移除".
class MarketplaceInstalledList : public QWidget {
    Q_OBJECT

public:
    MarketplaceInstalledList(ConnectorMarketplaceModel* model, QWidget* parent = nullptr);

    // Shows the model's installations and busy state.
    void render();

protected:
    void changeEvent(QEvent* event) override;

private:
    QWidget* row(const MCPMarketInstallation& installation);

    QPointer<ConnectorMarketplaceModel> m_model;
    QVBoxLayout* m_rows = nullptr;
    std::vector<MCPMarketInstallation> m_shown;
    bool m_built = false;
};

}  // namespace vessik
