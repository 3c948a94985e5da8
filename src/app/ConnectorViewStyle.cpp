#include "app/ConnectorViewStyle.h"

#include <cstring>

#include <QEvent>
#include <QFontDatabase>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "app/ConnectorFeatures.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILocalizedText.h"

namespace vessik {

namespace ConnectorViewStyle {

QColor accent() { return QColor::fromRgbF(0.08f, 0.66f, 0.66f); }

void applyTextStyle(QWidget* widget, TextStyle style) {
    QFont font = widget->font();
    const qreal base = QFont().pointSizeF() > 0 ? QFont().pointSizeF() : 10.0;
    switch (style) {
    case TextStyle::body: break;
    case TextStyle::title2:
        font.setPointSizeF(base * 1.55);
        font.setBold(true);
        break;
    case TextStyle::title3:
        font.setPointSizeF(base * 1.3);
        font.setBold(true);
        break;
    case TextStyle::headline:
        font.setPointSizeF(base * 1.1);
        font.setBold(true);
        break;
    case TextStyle::callout: font.setPointSizeF(base * 0.95); break;
    case TextStyle::calloutBold:
        font.setPointSizeF(base * 0.95);
        font.setBold(true);
        break;
    case TextStyle::caption: font.setPointSizeF(base * 0.85); break;
    case TextStyle::captionBold:
        font.setPointSizeF(base * 0.85);
        font.setBold(true);
        break;
    case TextStyle::monospacedCaption:
        font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSizeF(base * 0.85);
        break;
    }
    widget->setFont(font);
}

void setTextColor(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::Text, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget->setPalette(palette);
}

void makeSecondary(QWidget* widget) {
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6f);
    setTextColor(widget, colour);
}

UILocalizedText* sentence(const char* source, TextStyle style, bool secondary, QWidget* parent) {
    auto* text = new UILocalizedText(QString::fromUtf8(source), parent);
    applyTextStyle(text, style);
    if (secondary) makeSecondary(text);
    return text;
}

QIcon symbol(const char* name, const QColor& colour, int size) {
    const QColor ink = colour.isValid() ? colour : QColor(90, 90, 90);
    QPixmap pixmap(size * 2, size * 2);
    pixmap.setDevicePixelRatio(2.0);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPen pen(ink, s / 10.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    const auto is = [name](const char* n) { return std::strcmp(name, n) == 0; };
    if (is("link.circle.fill")) {
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QRectF(0, 0, s, s));
        p.setPen(QPen(Qt::white, s / 11.0, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.translate(s / 2, s / 2);
        p.rotate(-45);
        p.drawRoundedRect(QRectF(-s * 0.34, -s * 0.11, s * 0.38, s * 0.22), s * 0.11, s * 0.11);
        p.drawRoundedRect(QRectF(-s * 0.04, -s * 0.11, s * 0.38, s * 0.22), s * 0.11, s * 0.11);
    } else if (is("gearshape")) {
        p.drawEllipse(QRectF(s * 0.22, s * 0.22, s * 0.56, s * 0.56));
        p.drawEllipse(QRectF(s * 0.4, s * 0.4, s * 0.2, s * 0.2));
        for (int i = 0; i < 8; ++i) {
            p.save();
            p.translate(s / 2, s / 2);
            p.rotate(45.0 * i);
            p.drawLine(QPointF(0, -s * 0.28), QPointF(0, -s * 0.42));
            p.restore();
        }
    } else if (is("square.and.arrow.up")) {
        p.drawPolyline(QPolygonF({{s * 0.32, s * 0.42},
                                  {s * 0.2, s * 0.42},
                                  {s * 0.2, s * 0.9},
                                  {s * 0.8, s * 0.9},
                                  {s * 0.8, s * 0.42},
                                  {s * 0.68, s * 0.42}}));
        p.drawLine(QPointF(s / 2, s * 0.1), QPointF(s / 2, s * 0.62));
        p.drawPolyline(QPolygonF({{s * 0.34, s * 0.26}, {s / 2, s * 0.1}, {s * 0.66, s * 0.26}}));
    } else if (is("desktopcomputer")) {
        p.drawRoundedRect(QRectF(s * 0.1, s * 0.15, s * 0.8, s * 0.55), s * 0.06, s * 0.06);
        p.drawLine(QPointF(s / 2, s * 0.7), QPointF(s / 2, s * 0.86));
        p.drawLine(QPointF(s * 0.32, s * 0.88), QPointF(s * 0.68, s * 0.88));
    } else if (is("doc.on.doc")) {
        p.drawRoundedRect(QRectF(s * 0.3, s * 0.1, s * 0.5, s * 0.6), s * 0.06, s * 0.06);
        p.drawPolyline(QPolygonF({{s * 0.2, s * 0.3}, {s * 0.2, s * 0.9}, {s * 0.62, s * 0.9}}));
    } else if (is("qrcode")) {
        p.setPen(QPen(ink, s / 16.0));
        for (const QPointF corner : {QPointF(0.1, 0.1), QPointF(0.6, 0.1), QPointF(0.1, 0.6)}) {
            p.drawRect(QRectF(corner.x() * s, corner.y() * s, s * 0.3, s * 0.3));
            p.fillRect(QRectF((corner.x() + 0.1) * s, (corner.y() + 0.1) * s, s * 0.1, s * 0.1), ink);
        }
        p.fillRect(QRectF(s * 0.62, s * 0.62, s * 0.12, s * 0.12), ink);
        p.fillRect(QRectF(s * 0.78, s * 0.78, s * 0.12, s * 0.12), ink);
        p.fillRect(QRectF(s * 0.78, s * 0.6, s * 0.12, s * 0.12), ink);
    } else if (is("network")) {
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawEllipse(QRectF(s * 0.32, s * 0.1, s * 0.36, s * 0.8));
        p.drawLine(QPointF(s * 0.1, s / 2), QPointF(s * 0.9, s / 2));
    } else if (is("globe")) {
        // A meridian pair and three parallels on the sphere's outline.
        p.drawEllipse(QRectF(s * 0.1, s * 0.1, s * 0.8, s * 0.8));
        p.drawEllipse(QRectF(s * 0.3, s * 0.1, s * 0.4, s * 0.8));
        p.drawLine(QPointF(s / 2, s * 0.1), QPointF(s / 2, s * 0.9));
        p.drawLine(QPointF(s * 0.1, s / 2), QPointF(s * 0.9, s / 2));
        p.drawLine(QPointF(s * 0.2, s * 0.3), QPointF(s * 0.8, s * 0.3));
        p.drawLine(QPointF(s * 0.2, s * 0.7), QPointF(s * 0.8, s * 0.7));
    } else if (is("folder")) {
        p.drawPolygon(QPolygonF({{s * 0.08, s * 0.22},
                                 {s * 0.4, s * 0.22},
                                 {s * 0.48, s * 0.32},
                                 {s * 0.92, s * 0.32},
                                 {s * 0.92, s * 0.82},
                                 {s * 0.08, s * 0.82}}));
    } else if (is("terminal")) {
        p.drawRoundedRect(QRectF(s * 0.08, s * 0.15, s * 0.84, s * 0.7), s * 0.08, s * 0.08);
        p.drawPolyline(QPolygonF({{s * 0.25, s * 0.38}, {s * 0.4, s * 0.5}, {s * 0.25, s * 0.62}}));
        p.drawLine(QPointF(s * 0.48, s * 0.64), QPointF(s * 0.7, s * 0.64));
    } else if (is("checkmark.shield")) {
        QPainterPath shield;
        shield.moveTo(s / 2, s * 0.08);
        shield.lineTo(s * 0.86, s * 0.22);
        shield.cubicTo(s * 0.86, s * 0.62, s * 0.7, s * 0.82, s / 2, s * 0.94);
        shield.cubicTo(s * 0.3, s * 0.82, s * 0.14, s * 0.62, s * 0.14, s * 0.22);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawPolyline(QPolygonF({{s * 0.34, s * 0.5}, {s * 0.46, s * 0.62}, {s * 0.68, s * 0.38}}));
    } else {
        p.setBrush(ink);
        p.drawEllipse(QRectF(s * 0.3, s * 0.3, s * 0.4, s * 0.4));
    }
    p.end();
    return QIcon(pixmap);
}

}  // namespace ConnectorViewStyle

ConnectorCard::ConnectorCard(int padding, int radius, int spacing, QWidget* parent)
    : QFrame(parent), m_stack(new QVBoxLayout(this)), m_radius(radius) {
    m_stack->setContentsMargins(padding, padding, padding, padding);
    m_stack->setSpacing(spacing);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void ConnectorCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The control-background colour: the base colour of text fields and lists.
    painter.setBrush(m_fill.isValid() ? m_fill : palette().color(QPalette::Base));
    painter.drawRoundedRect(QRectF(rect()), m_radius, m_radius);
}

ConnectorKeyLabel::ConnectorKeyLabel(const char* key, QWidget* parent) : QLabel(parent), m_key(key) {
    setTextFormat(Qt::PlainText);
    setText(UICatalogTranslator::key(m_key));
}

void ConnectorKeyLabel::setKey(const char* key) {
    m_key = key;
    setText(UICatalogTranslator::key(m_key));
}

void ConnectorKeyLabel::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) setText(UICatalogTranslator::key(m_key));
    QLabel::changeEvent(event);
}

ConnectorButton::ConnectorButton(const char* key, QWidget* parent) : QPushButton(parent), m_key(key) { retitle(); }

void ConnectorButton::setKey(const char* key) {
    if (key == m_key) return;
    m_key = key;
    retitle();
}

void ConnectorButton::setUnavailable(bool unavailable) {
    m_unavailable = unavailable;
    if (unavailable) setEnabled(false);
    retitle();
}

void ConnectorButton::retitle() {
    setText(UICatalogTranslator::key(m_key));
    setToolTip(m_unavailable ? UICatalogTranslator::key(ConnectorFeatures::kUnavailableTip) : QString());
}

void ConnectorButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) retitle();
    QPushButton::changeEvent(event);
}

}  // namespace vessik
