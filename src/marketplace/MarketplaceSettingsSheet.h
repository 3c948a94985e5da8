#pragma once

#include <QDialog>
#include <QPointer>

#include "localization/FittedText.h"
#include "marketplace/MCPMarketRecords.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace vessik {

class ConnectorMarketplaceModel;

// The settings of one installation: an input per configuration field bound to the model's
// edited values, "取消" and "保存". Shown while the model's `editing` is set.
class MarketplaceSettingsSheet : public QDialog {
    Q_OBJECT

public:
    MarketplaceSettingsSheet(ConnectorMarketplaceModel* model, QWidget* parent = nullptr);

    // Follows the model: the installation being edited, its values, the message and busy state.
    void render();
    // Closes without touching the model (the model closed the editor itself).
    void dismissQuietly();

    void reject() override;

protected:
    void changeEvent(QEvent* event) override;

private:
    void build(const MCPMarketInstallation& installation);
    void retranslate();

    QPointer<ConnectorMarketplaceModel> m_model;
    std::optional<MCPMarketInstallation> m_shown;
    FittedText* m_title = nullptr;
    QLabel* m_notice = nullptr;
    QVBoxLayout* m_fields = nullptr;
    QLabel* m_message = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_save = nullptr;
    bool m_quiet = false;
};

}  // namespace vessik
