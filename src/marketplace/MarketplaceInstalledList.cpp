/*
 * Lists the installed services as scrolling rows and passes clicks on their buttons to the model.
 * render() compares the model's installations with the copy last shown and remakes the rows if
 * they differ; the buttons are switched on or off either way. buildMoreRows() makes rows in
 * batches from m_installed, with m_builtRows serving as both the number made and the next index.
 * m_rowButtons points into those rows, so the two must be cleared together.
 */
#include "marketplace/MarketplaceInstalledList.h"

#include <algorithm>

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "localization/FittedText.h"
#include "marketplace/ConnectorMarketplaceModel.h"
#include "marketplace/MarketplaceStyle.h"

namespace vessik {

namespace {

constexpr std::size_t kRowBatch = 20;

}  // namespace

MarketplaceInstalledList::MarketplaceInstalledList(ConnectorMarketplaceModel* model, QWidget* parent)
    : QWidget(parent), m_model(model) {
    setObjectName("mcp.installed");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(m_scroll);
    m_rows = new QVBoxLayout(content);
    m_rows->setContentsMargins(8, 0, 8, 0);
    m_rows->setSpacing(0);
    // The stretch stays the last item: rows are inserted before it, and clearing them stops when
    // one item is left.
    m_rows->addStretch();
    m_scroll->setWidget(content);
    connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildMoreRows(); });
    outer->addWidget(m_scroll);
    // The name must match the property row() sets, and the object must exist before render() uses
    // it.
    m_place.emplace(m_scroll, "installationId");
    render();
}

// Returns a row without a parent; inserting it into m_rows gives it one. It also appends the row's
// button strip to m_rowButtons, so it should be called once for each row really added.
QWidget* MarketplaceInstalledList::row(const MCPMarketInstallation& installation) {
    auto* row = new QWidget;
    row->setObjectName("mcp.installation");
    row->setProperty("installationId", QString::fromStdString(installation.id));
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    // Cut to the row, so that the state and the buttons stay in view whatever their length.
    auto* title = new FittedText(1, row);
    title->setObjectName("mcp.installationTitle");
    title->setFullText(QString::fromStdString(installation.title));
    MarketplaceStyle::headline(title);
    auto* version = new FittedText(1, row);
    version->setObjectName("mcp.installationVersion");
    version->setFullText(QString::fromStdString(installation.version));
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
    top->addWidget(title, 0);
    top->addWidget(version, 0);
    top->addStretch(1);
    top->addWidget(state);
    column->addLayout(top);

    auto* buttons = new QWidget(row);
    buttons->setObjectName("mcp.rowButtons");
    auto* line = new QHBoxLayout(buttons);
    line->setContentsMargins(0, 0, 0, 0);
    const auto button = [&](const char* name, const char* source, auto action) {
        auto* pushButton = new QPushButton(MarketplaceStyle::text(this, source), buttons);
        pushButton->setObjectName(name);
        // The installation is captured by value, because m_installed is emptied and refilled when
        // the rows are remade. The model is tested at the click, not when the row is made.
        connect(pushButton, &QPushButton::clicked, this, [this, installation, action] {
            if (m_model) action(*m_model, installation);
        });
        return pushButton;
    };
    line->addWidget(button("mcp.settings", "设置",
                           [](ConnectorMarketplaceModel& model, const auto& item) { model.openSettings(item); }));
    line->addWidget(button("mcp.update", "更新服务",
                           [](ConnectorMarketplaceModel& model, const auto& item) { (void)model.checkUpdate(item); }));
    // A service that is not enabled gets three buttons instead of four.
    if (installation.enabled)
        line->addWidget(button("mcp.disable", "停用", [](ConnectorMarketplaceModel& model, const auto& item) {
            (void)model.disable(item, false);
        }));
    line->addStretch();
    // Removal uses the same model call as disabling; the second argument tells them apart.
    line->addWidget(button("mcp.remove", "移除", [](ConnectorMarketplaceModel& model, const auto& item) {
        (void)model.disable(item, true);
    }));
    column->addWidget(buttons);
    m_rowButtons.push_back(buttons);
    return row;
}

void MarketplaceInstalledList::render() {
    if (!m_model) return;
    m_place->hold();
    // The comparison covers all installations, not just the listed ones, so a status turning to or
    // from "installed" remakes the rows. m_built is false before the first pass and after a
    // language change, which forces the work even when the lists are equal.
    if (!m_built || m_shown != m_model->installations()) {
        m_built = true;
        m_shown = m_model->installations();
        m_installed.clear();
        for (const auto& installation : m_shown)
            if (installation.isInstalled()) m_installed.push_back(installation);
        // These pointers die with the rows deleted below, and the loop at the end of render()
        // would follow them.
        m_rowButtons.clear();
        while (m_rows->count() > 1) {
            QLayoutItem* item = m_rows->takeAt(0);
            delete item->widget();
            delete item;
        }
        m_builtRows = 0;
        // The rows are made anew, at least as far down as the list was scrolled.
        buildMoreRows(m_place->wantedPosition());
    }
    for (QWidget* buttons : m_rowButtons) buttons->setEnabled(!m_model->busy());
    m_place->restore();
}

void MarketplaceInstalledList::buildMoreRows(int reach) {
    if (!m_model || m_builtRows >= m_installed.size()) return;
    const int top = std::max(m_scroll->verticalScrollBar()->value(), reach);
    while (m_builtRows < m_installed.size()) {
        // The layout's size hint already counts rows just inserted, while the scroll bar's range
        // waits for the next layout pass. With a viewport 500 high, a top of 3000 and rows of 60,
        // each batch adds 1200: 3600 leaves only 600 below the top, so a fourth batch is made, and
        // 4800 leaves 1800, more than the 1000 asked for.
        if (m_builtRows > 0 && m_rows->sizeHint().height() - top > 2 * m_scroll->viewport()->height()) break;
        const std::size_t end = std::min(m_installed.size(), m_builtRows + kRowBatch);
        for (; m_builtRows < end; ++m_builtRows) {
            QWidget* made = row(m_installed[m_builtRows]);
            m_rows->insertWidget(static_cast<int>(m_builtRows), made);
            // Shown now, not when the layout gets round to it: a hidden row takes no room, and
            // the list's height decides how far down the kept position can be.
            made->show();
            // row() has just appended this row's strip, so back() is the right one; without this a
            // row made during an operation would have live buttons.
            m_rowButtons.back()->setEnabled(!m_model->busy());
        }
    }
    // The view may still have room; look again once the layout has settled.
    QTimer::singleShot(0, this, [self = QPointer(this)] {
        if (self) self->buildMoreRows();
    });
}

void MarketplaceInstalledList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    buildMoreRows();  // a taller view may show rows not made yet
}

void MarketplaceInstalledList::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LocaleChange) {
        // Row texts are translated when the row is made, so a new language needs new rows although
        // the data is the same.
        m_built = false;
        render();
    }
    QWidget::changeEvent(event);
}

}  // namespace vessik
