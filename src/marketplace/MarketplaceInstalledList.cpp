#include "marketplace/MarketplaceInstalledList.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "marketplace/ConnectorMarketplaceModel.h"
#include "marketplace/MarketplaceStyle.h"

namespace vessik {

MarketplaceInstalledList::MarketplaceInstalledList(ConnectorMarketplaceModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    setObjectName("mcp.installed");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(8, 0, 8, 0);
    m_rows->setSpacing(0);
    m_rows->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll);
    render();
}

QWidget* MarketplaceInstalledList::row(const MCPMarketInstallation& installation) {
    auto* row = new QWidget;
    row->setObjectName("mcp.installation");
    row->setProperty("installationId", QString::fromStdString(installation.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    auto* title = new QLabel(QString::fromStdString(installation.title), row);
    title->setTextFormat(Qt::PlainText);
    MarketplaceStyle::headline(title);
    auto* version = new QLabel(QString::fromStdString(installation.version), row);
    version->setTextFormat(Qt::PlainText);
    MarketplaceStyle::secondary(version);
    auto* state = new QLabel(MarketplaceStyle::text(this, installation.enabled ? "已就绪" : "未启用"), row);
    state->setObjectName("mcp.state");
    if (installation.enabled) {
        QPalette palette = state->palette();
        palette.setColor(QPalette::WindowText, MarketplaceStyle::accent());
        state->setPalette(palette);
    } else {
        MarketplaceStyle::secondary(state);
    }
    top->addWidget(title);
    top->addWidget(version);
    top->addStretch();
    top->addWidget(state);
    column->addLayout(top);

    auto* buttons = new QWidget(row);
    buttons->setObjectName("mcp.rowButtons");
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    const auto button = [&](const char* name, const char* source, auto action) {
        auto* pushButton = new QPushButton(MarketplaceStyle::text(this, source), buttons);
        pushButton->setObjectName(name);
        connect(pushButton, &QPushButton::clicked, this, [this, installation, action] {
            if (m_model) action(*m_model, installation);
        });
        return pushButton;
    };
    line->addWidget(button("mcp.settings", "设置",
                           [](ConnectorMarketplaceModel& model, const auto& item) { model.openSettings(item); }));
    line->addWidget(button("mcp.update", "更新服务",
                           [](ConnectorMarketplaceModel& model, const auto& item) { (void)model.checkUpdate(item); }));
    if (installation.enabled)
        line->addWidget(button("mcp.disable", "停用", [](ConnectorMarketplaceModel& model, const auto& item) {
            (void)model.disable(item, false);
        }));
    line->addStretch();
    line->addWidget(button("mcp.remove", "移除", [](ConnectorMarketplaceModel& model, const auto& item) {
        (void)model.disable(item, true);
    }));
    column->addWidget(buttons);
    return row;
}

void MarketplaceInstalledList::render() {
    if (!m_model) return;
    if (!m_built || m_shown != m_model->installations()) {
        m_built = true;
        m_shown = m_model->installations();
        while (m_rows->count() > 1) {
            QLayoutItem* item = m_rows->takeAt(0);
            delete item->widget();
            delete item;
        }
        int at = 0;
        for (const auto& installation : m_shown)
            if (installation.isInstalled()) m_rows->insertWidget(at++, row(installation));
    }
    for (auto* buttons : findChildren<QWidget*>("mcp.rowButtons")) buttons->setEnabled(!m_model->busy());
}

void MarketplaceInstalledList::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        m_built = false;
        render();
    }
    QWidget::changeEvent(event);
}

}  // namespace vessik
