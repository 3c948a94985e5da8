#include "app/ConnectorMainWindow.h"

#include <QEvent>
#include <QShowEvent>
#include <QVBoxLayout>

#include "app/ConnectorHomeView.h"
#include "app/localization/UICatalogTranslator.h"
#include "app/localization/UILanguageEnvironment.h"

namespace vessik {

ConnectorMainWindow::ConnectorMainWindow(ConnectorModel* model, QWidget* parent) : QWidget(parent) {
    setObjectName("connector");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ConnectorHomeView(model, this));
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
