#pragma once

#include <QImage>
#include <QPointer>
#include <QUuid>
#include <QWidget>

#include "companion/ConnectorQuibModel.h"

namespace vessik {

class ConnectorQuibPet;

// The fixed-height area of the pairing card: the QR code on a white tile in the middle and,
// while the companion is in its guide state and the area is wide enough, the guide companion
// to the right of the tile.
class ConnectorPairingQRCodeRegion : public QWidget {
    Q_OBJECT

public:
    ConnectorPairingQRCodeRegion(ConnectorQuibModel* quib, QImage image, QWidget* parent = nullptr);

    void setImage(QImage image);
    const QImage& image() const { return m_image; }
    // Identifies the guide companion's view toward the companion model for this region's life.
    const QUuid& guideWindow() const { return m_guideWindow; }

    // The guide companion's width for a region `width` points wide; 0 means none fits.
    static double guideWidth(double width);

    static constexpr int kHeight = 284;
    static constexpr int kTile = 284;
    static constexpr int kCode = 248;
    static constexpr double kGuideMinimum = 80;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void place();

    QPointer<ConnectorQuibModel> m_quib;
    QImage m_image;
    QUuid m_guideWindow = QUuid::createUuid();
    QWidget* m_tile = nullptr;
    ConnectorQuibPet* m_guide = nullptr;
};

}  // namespace vessik
