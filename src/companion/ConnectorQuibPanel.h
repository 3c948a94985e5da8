#pragma once

#include <functional>
#include <optional>

#include <QRegion>

#include <QWidget>

namespace vessik {

// The floating companion's window on X11: frameless, above ordinary windows, on every desktop,
// out of the taskbar and pager, never taking the keyboard focus, with a transparent background.
class ConnectorQuibPanel : public QWidget {
    Q_OBJECT

public:
    explicit ConnectorQuibPanel(QWidget* parent = nullptr);

    // Shows the panel without activating the application; the window manager's states are set
    // again first, as a withdrawn window loses them.
    void orderFront();
    void orderOut();

    // Where the panel takes the pointer, in its own coordinates; none: everywhere. Elsewhere
    // clicks and hovering go to the windows below.
    void setInputRegion(std::optional<QRegion> region);
    const std::optional<QRegion>& inputRegion() const { return m_inputRegion; }

    static constexpr const char* kTitle = "QUIB 桌面悬浮";

    // The window manager moved the window (or a move of ours landed).
    std::function<void()> moved;
    // The pointer entered (true) or left (false) the panel.
    std::function<void(bool)> hovered;

protected:
    void changeEvent(QEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void applyX11States();
    void applyInputRegion();

    std::optional<QRegion> m_inputRegion;
};

}  // namespace vessik
