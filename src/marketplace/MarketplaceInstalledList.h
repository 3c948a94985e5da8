#pragma once

#include <QPointer>
#include <QWidget>

#include <optional>

#include "marketplace/MCPMarketRecords.h"
#include "marketplace/MarketplaceListPlace.h"

class QScrollArea;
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
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* row(const MCPMarketInstallation& installation);
    // Rows are made as they scroll into view, a batch at a time, and at least down to `reach`.
    void buildMoreRows(int reach = 0);

    QPointer<ConnectorMarketplaceModel> m_model;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_rows = nullptr;
    std::vector<MCPMarketInstallation> m_shown;      // the model's list when the rows were made
    std::vector<MCPMarketInstallation> m_installed;  // of those, the ones listed
    std::size_t m_builtRows = 0;
    std::vector<QWidget*> m_rowButtons;  // each built row's line of buttons
    bool m_built = false;
    std::optional<MarketplaceListPlace> m_place;
};

}  // namespace vessik
