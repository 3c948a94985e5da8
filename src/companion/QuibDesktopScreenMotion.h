#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QRectF>
#include <QSizeF>

#include "common/StrictJson.h"

namespace vessik {

// What the screen motion moves: the floating panel, seen through a handle that outlives it.
// Frames are X11 global coordinates in device-independent pixels, y growing downward.
class QuibMotionPanel {
public:
    virtual ~QuibMotionPanel() = default;
    virtual bool exists() const = 0;
    virtual bool isVisible() const = 0;
    virtual QRectF frame() const = 0;
    virtual void setFrame(const QRectF& frame, bool display) = 0;
};

// The screens' usable areas (without panels and docks) and the primary screen's.
struct QuibScreenLayout {
    std::vector<QRectF> visibleFrames;
    std::optional<QRectF> main;

    // The first visible frame holding the point, else the primary one.
    std::optional<QRectF> screenHolding(const QPointF& point) const;
    bool anyHolds(const QPointF& point) const;
};

// The host side of a balloon episode: the page takes the companion out of its panel, the panel
// grows around its centre and follows the balloon's centre (clamped so the balloon stays on the
// screen), then shrinks back. The page speaks in points relative to the bottom-left corner of
// the screen's usable area, y growing upward; this class turns that into X11 coordinates.
class QuibDesktopScreenMotion {
public:
    using Json = json::Json;

    QuibDesktopScreenMotion(std::weak_ptr<QuibMotionPanel> panel, std::function<QuibScreenLayout()> screens,
                            std::function<bool()> allowed, std::function<void(const Json&)> configure,
                            std::function<void(const QSizeF&)> resized);

    void receive(const Json& message);
    void cancel();

    bool active() const { return m_id.has_value(); }
    const std::optional<std::string>& id() const { return m_id; }
    long long sequence() const { return m_sequence; }
    const QRectF& screen() const { return m_screen; }
    const QSizeF& restSize() const { return m_restSize; }

    static constexpr double kRestWidth = 240;
    static constexpr double kRestHeight = 260;

private:
    void begin(const std::string& id, QuibMotionPanel& panel);
    void frame(const Json& message, QuibMotionPanel& panel);

    std::weak_ptr<QuibMotionPanel> m_panel;
    std::function<QuibScreenLayout()> m_screens;
    std::function<bool()> m_allowed;
    std::function<void(const Json&)> m_configure;
    std::function<void(const QSizeF&)> m_resized;
    std::optional<std::string> m_id;
    long long m_sequence = -1;
    QRectF m_screen;
    QSizeF m_restSize{kRestWidth, kRestHeight};
};

}  // namespace vessik
