#include "app/ConnectorSettingsView.h"

#include <QCheckBox>
#include <QEvent>
#include <QFormLayout>
#include <QPalette>
#include <QVBoxLayout>

#include "app/ConnectorViewStyle.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageEnvironment.h"
#include "localization/UILanguagePicker.h"
#include "localization/UILocalizedText.h"
#include "updates/ConnectorUpdateCard.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {

namespace {

UILocalizedText* caption(const char* source, QWidget* parent) {
    auto* text = new UILocalizedText(QString::fromUtf8(source), parent);
    QFont font = text->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    text->setFont(font);
    text->setForegroundRole(QPalette::PlaceholderText);
    return text;
}

}  // namespace

ConnectorSettingsView::ConnectorSettingsView(ConnectorUpdater* updater, QWidget* parent)
    : QWidget(parent), m_updater(updater) {
    setObjectName("settings");
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    auto* picker = new UILanguagePicker(this);
    picker->setSymbol(ConnectorViewStyle::symbol("globe"));
    layout->addWidget(picker);
    layout->addWidget(caption("默认跟随系统语言；更改不影响连接、任务或 QUIB。", this));
    m_automatic = new QCheckBox(this);
    m_automatic->setObjectName("settings.update.automatic");
    m_autoDownload = new QCheckBox(this);
    m_autoDownload->setObjectName("settings.update.download");
    layout->addWidget(m_automatic);
    layout->addWidget(m_autoDownload);
    layout->addWidget(caption("后台下载完成后提醒安装；任务与数据保留。", this));
    layout->addWidget(new ConnectorUpdateCard(updater, this));
    layout->addStretch(1);

    connect(m_automatic, &QCheckBox::toggled, this, [this](bool on) {
        if (m_updater) m_updater->setAutomatic(on);
    });
    connect(m_autoDownload, &QCheckBox::toggled, this, [this](bool on) {
        if (m_updater) m_updater->setAutoDownload(on);
    });
    if (updater) connect(updater, &ConnectorUpdater::changed, this, &ConnectorSettingsView::showUpdaterState);
    showUpdaterState();
    retranslate();
    m_environment = new UILanguageEnvironment(this);
}

void ConnectorSettingsView::showUpdaterState() {
    if (!m_updater) return;
    const QSignalBlocker automatic(m_automatic);
    const QSignalBlocker download(m_autoDownload);
    m_automatic->setChecked(m_updater->automatic());
    m_autoDownload->setChecked(m_updater->autoDownload());
}

void ConnectorSettingsView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retranslate();
    QWidget::changeEvent(event);
}

bool ConnectorSettingsView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The layout has settled by now (it sees the request first).
    if (event->type() == QEvent::LayoutRequest) fitHeight();
    return handled;
}

void ConnectorSettingsView::fitHeight() {
    // A window's layout asks only for its rows' minimum heights, which for wrapped text is
    // not the height it needs at this width: when the update card grows while the window is
    // open, the window grows with it instead of squashing the buttons and cutting the message.
    QLayout* rows = layout();
    if (!rows || !isWindow()) return;
    const int needed = rows->hasHeightForWidth() ? rows->totalHeightForWidth(width()) : rows->totalSizeHint().height();
    if (needed > 0 && minimumHeight() != needed) setMinimumHeight(needed);
}

void ConnectorSettingsView::retranslate() {
    // Its own title, so that window lists and the task bar tell it from the main window.
    setWindowTitle(UICatalogTranslator::key("设置"));
    m_automatic->setText(UICatalogTranslator::key("自动检查 Connector 更新"));
    m_autoDownload->setText(UICatalogTranslator::key("自动下载更新"));
}

}  // namespace vessik
