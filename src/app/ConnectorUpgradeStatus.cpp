#include "app/ConnectorUpgradeStatus.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QVBoxLayout>

#include "app/ConnectorViewStyle.h"
#include "localization/UILocalizedText.h"

namespace vessik {

using namespace ConnectorViewStyle;

ConnectorUpgradeStatus::ConnectorUpgradeStatus(QWidget* parent) : QWidget(parent) {
    setObjectName("connector.upgradeStatus");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_notice = sentence("", TextStyle::callout, true, this);
    m_notice->setObjectName("connector.upgradeNotice");
    column->addWidget(m_notice);

    m_cleaning = new QWidget(this);
    m_cleaning->setObjectName("connector.cleaningPort");
    auto* cleaning = new QHBoxLayout(m_cleaning);
    cleaning->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_cleaning);
    spinner->setRange(0, 0);
    spinner->setFixedSize(60, 8);
    spinner->setTextVisible(false);
    cleaning->addWidget(spinner);
    cleaning->addWidget(new ConnectorKeyLabel("正在等待已确认的进程退出…", m_cleaning), 1);
    column->addWidget(m_cleaning);

    const auto button = [&](const char* key, const char* identifier) {
        auto* b = new ConnectorButton(key, this);
        b->setObjectName(identifier);
        column->addWidget(b, 0, Qt::AlignLeft);
        return b;
    };
    m_clean = button("清理占用…", "connector.cleanPort");
    m_recheck = button("重新检查端口", "connector.recheckPort");
    m_complete = button("任务已结束，继续更新", "connector.completeUpgrade");
    m_force = button("结束旧后台并启动新版", "connector.forceUpgrade");
    m_copy = button("复制连接诊断", "connector.copyUpgradeDiagnostic");
    auto* copy = m_copy;

    connect(m_clean, &QPushButton::clicked, this, [this] { emit cleanRequested(m_conflict); });
    connect(m_recheck, &QPushButton::clicked, this, &ConnectorUpgradeStatus::recheckRequested);
    connect(m_complete, &QPushButton::clicked, this, &ConnectorUpgradeStatus::completeUpgradeRequested);
    connect(m_force, &QPushButton::clicked, this, &ConnectorUpgradeStatus::forceUpgradeRequested);
    connect(copy, &QPushButton::clicked, this, &ConnectorUpgradeStatus::copyDiagnosticRequested);
}

void ConnectorUpgradeStatus::setCopyDiagnosticOffered(bool offered) { m_copy->setUnavailable(!offered); }

void ConnectorUpgradeStatus::render(const ConnectorRuntime& runtime) {
    const auto& notice = runtime.upgradeNotice();
    m_notice->setSource(notice ? QString::fromStdString(*notice) : QString());
    m_conflict = runtime.portConflict();
    const bool cleaning = runtime.cleaningPort();
    m_cleaning->setVisible(m_conflict && cleaning);
    m_clean->setVisible(m_conflict && m_conflict->canClean == true);
    m_clean->setKey(m_conflict && m_conflict->mode == "force" ? "强制清理占用…" : "清理占用…");
    m_clean->setEnabled(!cleaning);
    m_recheck->setVisible(m_conflict.has_value());
    m_recheck->setEnabled(!cleaning);
    m_complete->setVisible(runtime.upgradeNeedsConfirmation());
    m_force->setVisible(runtime.forceUpgradeNeedsConfirmation());
}

}  // namespace vessik
