/*
 * Lets page messages move and resize a floating panel for the length of one episode. A begin
 * message records the id, the screen and the rest size, enlarges the panel and sends the screen's
 * geometry back through a callback; frame messages with the same id then move its centre, and
 * complete or cancel() restores the size. Messages that fail a check are dropped silently. The
 * screen chosen at the beginning stays fixed until the episode ends, and positions are flipped
 * between the page's upward y and the panel's downward y.
 */
#include "companion/QuibDesktopScreenMotion.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include <QUuid>

namespace vessik {

namespace {

// A centre lies on a screen when it is inside its half-open rectangle, so that two screens
// side by side never both claim the shared edge.
bool holds(const QRectF& area, const QPointF& point) {
    return point.x() >= area.left() && point.x() < area.left() + area.width() && point.y() >= area.top() &&
           point.y() < area.top() + area.height();
}

QRectF centred(const QPointF& centre, const QSizeF& size) {
    return {centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height()};
}

std::optional<double> finiteNumber(const json::Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

// With overlapping areas the earlier one wins. The result is empty only when no area holds the
// point and there is no primary screen.
std::optional<QRectF> QuibScreenLayout::screenHolding(const QPointF& point) const {
    for (const auto& area : visibleFrames)
        if (holds(area, point)) return area;
    return main;
}

bool QuibScreenLayout::anyHolds(const QPointF& point) const {
    return std::any_of(visibleFrames.begin(), visibleFrames.end(),
                       [&](const QRectF& area) { return holds(area, point); });
}

QuibDesktopScreenMotion::QuibDesktopScreenMotion(std::weak_ptr<QuibMotionPanel> panel,
                                                 std::function<QuibScreenLayout()> screens,
                                                 std::function<bool()> allowed,
                                                 std::function<void(const Json&)> configure,
                                                 std::function<void(const QSizeF&)> resized)
    : m_panel(std::move(panel)),
      m_screens(std::move(screens)),
      m_allowed(std::move(allowed)),
      m_configure(std::move(configure)),
      m_resized(std::move(resized)) {}

void QuibDesktopScreenMotion::receive(const Json& message) {
    auto panel = m_panel.lock();
    if (!panel || !panel->exists() || !m_allowed() || !panel->isVisible()) return;
    if (!message.is_object()) return;
    auto id = message.find("id");
    if (id == message.end() || !id->is_string()) return;
    const auto& idText = id->get_ref<const std::string&>();
    if (QUuid::fromString(QString::fromStdString(idText)).isNull()) return;
    auto phase = message.find("phase");
    if (phase == message.end() || !phase->is_string()) return;
    const auto& phaseText = phase->get_ref<const std::string&>();

    if (phaseText == "begin") {
        // A begin during an episode is ignored, even with a new id; otherwise the enlarged size
        // would be recorded as the rest size and the panel would never shrink back.
        if (!active()) begin(idText, *panel);
        return;
    }
    if (!active() || *m_id != idText) return;
    if (phaseText == "complete") cancel();
    else if (phaseText == "frame") frame(message, *panel);
}

void QuibDesktopScreenMotion::begin(const std::string& id, QuibMotionPanel& panel) {
    QRectF before = panel.frame();
    QPointF centre = before.center();
    auto screen = m_screens().screenHolding(centre);
    // Leaving before m_id is set keeps the episode inactive, so the frames that follow are dropped
    // too.
    if (!screen) return;
    m_id = id;
    m_sequence = -1;
    m_screen = *screen;
    m_restSize = before.size();
    // The panel takes a share of the screen up to a cap: an area of 1920 by 1040 gives 480 by 520,
    // one of 600 by 500 gives 432 by 400.
    QSizeF size{std::min(m_screen.width() * 0.72, 480.0), std::min(m_screen.height() * 0.8, 520.0)};
    m_resized(size);
    panel.setFrame(centred(centre, size), true);
    // The centre is sent relative to the bottom-left corner. With a top of 40, a height of 1000
    // and a global y of 240, centerY is 40 + 1000 - 240 = 800.
    m_configure(Json{{"id", id},
                     {"width", m_screen.width()},
                     {"height", m_screen.height()},
                     {"centerX", centre.x() - m_screen.left()},
                     {"centerY", m_screen.top() + m_screen.height() - centre.y()}});
}

void QuibDesktopScreenMotion::frame(const Json& message, QuibMotionPanel& panel) {
    auto sequence = message.find("sequence");
    if (sequence == message.end() || !sequence->is_number_integer()) return;
    // An unsigned value too large for a signed one is still newer than anything accepted.
    long long number = sequence->is_number_unsigned() && sequence->get<unsigned long long>() > LLONG_MAX
                           ? LLONG_MAX
                           : sequence->get<long long>();
    auto x = finiteNumber(message, "x");
    auto y = finiteNumber(message, "y");
    auto radiusX = finiteNumber(message, "radiusX");
    auto radiusY = finiteNumber(message, "radiusY");
    if (!x || !y || !radiusX || !radiusY) return;
    // Numbers must rise strictly, so repeated or late frames are dropped. Since begin sets -1, 0
    // is the lowest first number accepted.
    if (number <= m_sequence) return;
    // NaN has to be caught here, because it makes every comparison below false and would pass
    // them.
    if (!std::isfinite(*x) || !std::isfinite(*y) || !std::isfinite(*radiusX) || !std::isfinite(*radiusY)) return;
    if (*radiusX <= 0 || *radiusY <= 0) return;
    // A radius below half the side leaves room for the clamp: on a width of 1000 with radius 100,
    // the centre is held between 100 and 900, so an x of 950 becomes 900.
    if (*radiusX >= m_screen.width() / 2 || *radiusY >= m_screen.height() / 2) return;
    // Stored only after all checks, so a refused frame doesn't use up its number.
    m_sequence = number;
    double fromLeft = std::min(m_screen.width() - *radiusX, std::max(*x, *radiusX));
    double fromBottom = std::min(m_screen.height() - *radiusY, std::max(*y, *radiusY));
    QPointF centre{m_screen.left() + fromLeft, m_screen.top() + m_screen.height() - fromBottom};
    QRectF current = panel.frame();
    panel.setFrame(centred(centre, current.size()), true);
}

void QuibDesktopScreenMotion::cancel() {
    auto panel = m_panel.lock();
    if (!active() || !panel || !panel->exists()) return;
    // The id is cleared before the callback and the panel call, so code they reach already sees no
    // active episode.
    m_id.reset();
    m_sequence = -1;
    QPointF centre = panel->frame().center();
    m_resized(m_restSize);
    // The panel shrinks around where it is now, not where the episode began, and its current
    // visibility is passed along.
    panel->setFrame(centred(centre, m_restSize), panel->isVisible());
}

}  // namespace vessik
