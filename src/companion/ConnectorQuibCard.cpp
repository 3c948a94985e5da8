#include "companion/ConnectorQuibCard.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "localization/UICatalogTranslator.h"
#include "localization/UILocalizedText.h"

namespace vessik {

namespace {

constexpr const char* kCancelTitle = "取消本次转移";
constexpr const char* kWakeTitle = "接回桌面";
constexpr const char* kFloatingTitle = "桌面悬浮";

void scaleFont(QWidget* widget, double factor, bool bold) {
    QFont font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    widget->setFont(font);
}

}  // namespace

ConnectorQuibCard::ConnectorQuibCard(ConnectorQuibModel* model, ConnectorQuibFloatingController* desktop,
                                     QWidget* parent)
    : QFrame(parent), m_model(model), m_desktop(desktop) {
    setObjectName("connector.quibCard");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(18, 18, 18, 18);
    stack->setSpacing(10);

    m_title = new UILocalizedText(QStringLiteral("桌面 QUIB"), this);
    scaleFont(m_title, 1.1, true);
    stack->addWidget(m_title, 0, Qt::AlignLeft);

    m_status = new UILocalizedText({}, this);
    m_status->setObjectName("connector.quibStatus");
    m_status->setWordWrap(true);
    scaleFont(m_status, 0.95, false);
    QPalette dimmed = m_status->palette();
    dimmed.setColor(QPalette::WindowText, dimmed.color(QPalette::PlaceholderText));
    m_status->setPalette(dimmed);
    stack->addWidget(m_status);

    auto* row = new QHBoxLayout;
    m_cancel = new QPushButton(this);
    m_wake = new QPushButton(this);
    m_wake->setObjectName("connector.quibWake");
    m_floating = new QCheckBox(this);
    m_floating->setObjectName("connector.quibFloatingEnabled");
    row->addWidget(m_cancel, 0, Qt::AlignVCenter);
    row->addWidget(m_wake, 0, Qt::AlignVCenter);
    row->addWidget(m_floating, 0, Qt::AlignVCenter);
    row->addStretch(1);
    stack->addLayout(row);

    connect(m_cancel, &QPushButton::clicked, this, [this] {
        // The model sends nothing unless it still transfers and no operation is pending.
        if (m_model) m_model->cancelTransfer();
    });
    connect(m_wake, &QPushButton::clicked, this, [this] {
        if (m_desktop) m_desktop->wake();
    });
    connect(m_floating, &QCheckBox::toggled, this, [this](bool on) {
        if (m_desktop) m_desktop->setEnabled(on);
        // The switch shows the controller's value, whatever it made of the request.
        redraw();
    });
    if (m_model) connect(m_model, &ConnectorQuibModel::changed, this, &ConnectorQuibCard::redraw);
    if (m_desktop) connect(m_desktop, &ConnectorQuibFloatingController::changed, this, &ConnectorQuibCard::redraw);
    retitle();
    redraw();
}

void ConnectorQuibCard::redraw() {
    bool transferring = m_model && m_model->isTransferring();
    bool canWake = m_model && m_model->canWake();
    bool hasCompanion = m_model && m_model->quibID().has_value();
    m_status->setSource(m_model ? QString::fromStdString(m_model->status()) : QString());
    m_cancel->setVisible(transferring);
    m_wake->setVisible(!transferring && canWake);
    m_floating->setVisible(hasCompanion);
    QSignalBlocker quiet(m_floating);
    m_floating->setChecked(m_desktop && m_desktop->enabled());
}

void ConnectorQuibCard::retitle() {
    m_cancel->setText(UICatalogTranslator::key(kCancelTitle));
    m_wake->setText(UICatalogTranslator::key(kWakeTitle));
    m_floating->setText(UICatalogTranslator::key(kFloatingTitle));
}

void ConnectorQuibCard::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retitle();
    QFrame::changeEvent(event);
}

void ConnectorQuibCard::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor fill = palette().color(QPalette::WindowText);
    fill.setAlphaF(0.03f);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), 16, 16);
}

}  // namespace vessik
