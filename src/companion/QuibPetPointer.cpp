#include "companion/QuibPetPointer.h"

#include <cmath>

#include <QPointer>

#include "companion/QuibPetPage.h"
#include "companion/QuibPetScript.h"

namespace vessik {

bool QuibPetPointer::handlePointer(const QuibPointerEvent& event) {
    if (!allowed() || !m_page.windowVisible() || m_page.isHidden()) {
        cancelPointer();
        return true;
    }
    if (event.kind == QuibPointerEvent::Kind::leftDown) {
        if (!event.inViewWindow || !event.inView) return true;
        cancelPointer();
        if (onPointerInteraction) onPointerInteraction(true);
        const QUuid press = QUuid::createUuid();
        m_drag = Drag{press, event.screen, m_page.windowFrame(), event.screen, std::nullopt, false};
        QPointer<QuibPetPage> page(&m_page);
        m_page.evaluate(QuibPetScript::hitTest(event.inView->x(), event.inView->y()),
                        [page, press](const QVariant& answer) {
                            if (page) page->pointer().answerHitTest(press, isScriptTrue(answer));
                        });
        // The page sees the press too.
        return true;
    }
    if (!m_drag) return true;
    if (event.kind == QuibPointerEvent::Kind::leftDragged && event.inViewWindow) {
        m_drag->latest = event.screen;
        return !movePointerIfNeeded();
    }
    cancelPointer();
    return true;
}

void QuibPetPointer::answerHitTest(const QUuid& press, bool hit) {
    if (!m_drag || m_drag->id != press) return;
    m_drag->hit = hit;
    // The pointer may have travelled while the page answered.
    if (hit) movePointerIfNeeded();
    else cancelPointer();
}

bool QuibPetPointer::movePointerIfNeeded() {
    if (!allowed() || !m_drag || m_drag->hit != true || !m_page.windowVisible() || m_page.isHidden()) return false;
    const double dx = m_drag->latest.x() - m_drag->origin.x();
    const double dy = m_drag->latest.y() - m_drag->origin.y();
    if (!m_drag->moving) {
        if (std::hypot(dx, dy) < kDragStart) return false;
        m_drag->moving = true;
        if (onDesktopDragStart) onDesktopDragStart();
        // The drag start may have ended the press (the panel hid, say); then the page has already
        // been told the drag is over.
        if (!m_drag) return false;
        m_page.evaluate(QuibPetScript::dragging(true));
    }
    // The centre keeps the pointer's offset from the centre at the press, even when the window
    // changed size since.
    const QRectF current = m_page.windowFrame();
    const QPointF centre = m_drag->frame.center();
    m_page.moveWindow(QPointF(dx + centre.x() - current.width() / 2, dy + centre.y() - current.height() / 2));
    return true;
}

void QuibPetPointer::cancelPointer() {
    if (!m_drag) return;
    m_drag.reset();
    m_page.evaluate(QuibPetScript::dragging(false));
    if (onPointerInteraction) onPointerInteraction(false);
}

}  // namespace vessik
