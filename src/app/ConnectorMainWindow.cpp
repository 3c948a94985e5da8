#include "app/ConnectorMainWindow.h"

#include <QEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/ConnectorHomeView.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageEnvironment.h"

namespace vessik {

ConnectorMainWindow::ConnectorMainWindow(ConnectorModel* model, QWidget* parent, std::function<TimePoint()> clock)
    : QWidget(parent) {
    setObjectName("connector");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_home = new ConnectorHomeView(model, this, std::move(clock));
    connect(m_home, &ConnectorHomeView::settingsRequested, this, &ConnectorMainWindow::settingsRequested);
    layout->addWidget(m_home);
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    resize(kIdealWidth, kIdealHeight);
    setWindowTitle(UICatalogTranslator::key("Vessik Connector"));
    m_environment = new UILanguageEnvironment(this);
}

void ConnectorMainWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!event->spontaneous()) emit appeared();
}

void ConnectorMainWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) setWindowTitle(UICatalogTranslator::key("Vessik Connector"));
    QWidget::changeEvent(event);
}

}  // namespace vessik
