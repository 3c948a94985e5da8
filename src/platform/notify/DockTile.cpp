#include "platform/notify/DockTile.h"

#include <QCoreApplication>

namespace vessik {

DockTile& DockTile::shared() {
    static auto* tile = new DockTile(QCoreApplication::instance());
    return *tile;
}

void DockTile::setBadgeLabel(const QString& label) {
    if (label == m_badge) return;
    m_badge = label;
    emit badgeChanged(m_badge);
}

}  // namespace vessik
