#pragma once

#include <functional>
#include <optional>

#include <QPointF>
#include <QRectF>
#include <QUuid>

namespace vessik {

class QuibPetPage;

// One left-button event of this application, as the pointer monitor sees it. Positions are in
// screen coordinates; `inView` is the position in the view, from its top-left corner, when the
// event happened in the view's own window inside the view's bounds.
struct QuibPointerEvent {
    enum class Kind { leftDown, leftUp, leftDragged };
    Kind kind = Kind::leftDown;
    QPointF screen;
    bool inViewWindow = false;
    std::optional<QPointF> inView;
};

// A press on the companion, and the window drag it may become: the page says whether the press
// is on the companion's body; once the pointer has travelled kDragStart points the window follows
// it. Main thread only.
class QuibPetPointer {
public:
    static constexpr double kDragStart = 6.0;

    struct Drag {
        QUuid id;
        QPointF origin;
        QRectF frame;
        QPointF latest;
        std::optional<bool> hit;
        bool moving = false;
    };

    explicit QuibPetPointer(QuibPetPage& page) : m_page(page) {}

    std::function<void(bool)> onPointerInteraction;
    std::function<void()> onDesktopDragStart;
    std::function<bool()> allowsNativeDesktopInteraction = [] { return true; };

    // Whether the event goes on to the application; false swallows it.
    bool handlePointer(const QuibPointerEvent& event);
    bool movePointerIfNeeded();
    void cancelPointer();

    const std::optional<Drag>& drag() const { return m_drag; }

private:
    bool allowed() const { return allowsNativeDesktopInteraction && allowsNativeDesktopInteraction(); }
    void answerHitTest(const QUuid& press, bool hit);

    QuibPetPage& m_page;
    std::optional<Drag> m_drag;
};

}  // namespace vessik
