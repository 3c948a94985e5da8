#include "marketplace/MarketplaceListPlace.h"

#include <optional>

#include <QCoreApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

namespace vessik {

MarketplaceListPlace::MarketplaceListPlace(QScrollArea* area, QByteArray itemProperty)
    : m_area(area), m_itemProperty(std::move(itemProperty)) {}

void MarketplaceListPlace::hold() {
    m_position = m_area->verticalScrollBar()->value();
    // The window's focus child, even while another window is active: disabling it moves it on.
    QWidget* focus = m_area->window()->focusWidget();
    if (focus == m_area && m_focusWaiting) return;  // still waiting for the control held before
    m_focusWaiting = false;
    if (!focus || !m_area->widget() || !m_area->widget()->isAncestorOf(focus)) return;
    m_control = focus->objectName();
    m_item.clear();
    for (QWidget* up = focus; up && up != m_area; up = up->parentWidget()) {
        const QVariant identity = up->property(m_itemProperty.constData());
        if (identity.isValid()) {
            m_item = identity.toString();
            break;
        }
    }
    m_focusWaiting = true;
    m_area->setFocus(Qt::OtherFocusReason);
}

void MarketplaceListPlace::startOver() {
    m_position = 0;
    m_item.clear();
    m_control.clear();
}

QWidget* MarketplaceListPlace::control(const QString& item, const QString& name) const {
    if (!m_area->widget()) return nullptr;
    const auto identityOf = [this](QWidget* widget) {
        for (QWidget* up = widget; up && up != m_area; up = up->parentWidget()) {
            const QVariant identity = up->property(m_itemProperty.constData());
            if (identity.isValid()) return std::optional<QString>(identity.toString());
        }
        return std::optional<QString>();
    };
    QWidget* sameItem = nullptr;
    for (QWidget* candidate : m_area->widget()->findChildren<QWidget*>()) {
        if (identityOf(candidate).value_or(QString()) != item) continue;
        if (!name.isEmpty() && candidate->objectName() == name) return candidate;
        // The control may be gone from its item (a disabled server has no "停用"): the item's
        // first control then takes the focus, so the user's row stays the current one.
        if (!sameItem && !item.isEmpty() && (candidate->focusPolicy() & Qt::TabFocus)) sameItem = candidate;
    }
    return sameItem;
}

void MarketplaceListPlace::restore() {
    // Let the area take the list's new height now, so the position is not cut to a stale range.
    QEvent request(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(m_area, &request);
    m_area->verticalScrollBar()->setValue(m_position);

    if (!m_focusWaiting) return;
    if (m_area->window()->focusWidget() != m_area) {
        m_focusWaiting = false;  // the user has moved on
        return;
    }
    QWidget* back = control(m_item, m_control);
    if (back && back->isEnabled() && back->isVisibleTo(m_area)) {
        m_focusWaiting = false;
        back->setFocus(Qt::OtherFocusReason);
    }
}

}  // namespace vessik
