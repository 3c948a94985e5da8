#include "app/ConnectorPairingQRCodeRegion.h"

#include <algorithm>
#include <cmath>

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "companion/ConnectorQuibPet.h"
#include "localization/UICatalogTranslator.h"

namespace vessik {

namespace {

// The white tile with the code drawn without smoothing, so module edges stay crisp.
class QRTile : public QWidget {
public:
    QRTile(const ConnectorPairingQRCodeRegion* region, QWidget* parent) : QWidget(parent), m_region(region) {
        setObjectName("connector.pairingQR");
        setFixedSize(ConnectorPairingQRCodeRegion::kTile, ConnectorPairingQRCodeRegion::kTile);
        retitle();
    }
    void retitle() { setAccessibleName(UICatalogTranslator::key("一次性配对二维码")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 18, 18);
        const QImage& image = m_region->image();
        if (image.isNull()) return;
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        const int inset = (ConnectorPairingQRCodeRegion::kTile - ConnectorPairingQRCodeRegion::kCode) / 2;
        painter.drawImage(QRect(inset, inset, ConnectorPairingQRCodeRegion::kCode, ConnectorPairingQRCodeRegion::kCode),
                          image);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::LanguageChange) retitle();
        QWidget::changeEvent(event);
    }

private:
    const ConnectorPairingQRCodeRegion* m_region;
};

}  // namespace

ConnectorPairingQRCodeRegion::ConnectorPairingQRCodeRegion(ConnectorQuibModel* quib, QImage image, QWidget* parent)
    : QWidget(parent), m_quib(quib), m_image(std::move(image)) {
    setObjectName("connector.pairingRegion");
    setFixedHeight(kHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setMinimumWidth(kTile);
    m_tile = new QRTile(this, this);
    if (m_quib) connect(m_quib, &ConnectorQuibModel::changed, this, &ConnectorPairingQRCodeRegion::place);
    place();
}

void ConnectorPairingQRCodeRegion::setImage(QImage image) {
    m_image = std::move(image);
    m_tile->update();
}

double ConnectorPairingQRCodeRegion::guideWidth(double width) {
    const double w = (width - kTile) * 0.5 - 12;
    if (std::isnan(w) || w < 0) return 0;
    return std::min(w, 156.0);
}

void ConnectorPairingQRCodeRegion::place() {
    const int width = this->width();
    m_tile->move((width - kTile) / 2, (kHeight - kTile) / 2);
    const double w = guideWidth(width);
    const bool shown = m_quib && m_quib->guide() && w >= kGuideMinimum;
    if (!shown) {
        delete m_guide;
        m_guide = nullptr;
        return;
    }
    if (!m_guide) {
        m_guide = new ConnectorQuibPet(m_quib, m_guideWindow, ConnectorQuibPresentation::guide, this);
        m_guide->setObjectName("connector.guideQuib");
        m_guide->setAccessibleName(UICatalogTranslator::key("二维码旁的引导 QUIB"));
        m_guide->show();
    }
    // Its left edge sits 12 points right of the tile.
    m_guide->setGeometry(QRect(width / 2 + kTile / 2 + 12, (kHeight - 200) / 2, static_cast<int>(w), 200));
}

void ConnectorPairingQRCodeRegion::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    place();
}

void ConnectorPairingQRCodeRegion::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange && m_guide)
        m_guide->setAccessibleName(UICatalogTranslator::key("二维码旁的引导 QUIB"));
    QWidget::changeEvent(event);
}

}  // namespace vessik
