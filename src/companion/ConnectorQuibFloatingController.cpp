/*
 * Shows a desktop panel while the switches, the session state and the model allow it, and moves it
 * about in short flights. start() subscribes to session events and model callbacks, then a 100 ms
 * timer runs updateVisibility(), which shows or hides the panel and begins a flight once
 * m_nextRoamAt has passed. A flight is a dialogue: beginRoaming() stores a FlightPlan and sends a
 * request through the model, and progress frames return to followFlight(), which moves the panel.
 * Only one plan exists at a time, and cancelRoaming() is the common way out when a press, a hover,
 * a screen change or a lost display right interrupts it.
 */
#include "companion/ConnectorQuibFloatingController.h"

#include <cmath>
#include <random>
#include <regex>

#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "common/Published.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibFloatingView.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/QuibCompositor.h"
#include "localization/UILanguageEnvironment.h"
#include "platform/defaults/UserDefaults.h"

namespace vessik {

using namespace std::chrono_literals;

namespace {

constexpr auto kRoamPause = 25s;
constexpr auto kPressPause = 90s;
// Shorter than the usual pause: used after a flight was cancelled from the other side or one of
// its frames was refused.
constexpr auto kRetryPause = 3s;
constexpr auto kQuitReleaseWait = 1s;
constexpr double kEdgeInset = 12;
// Destinations this close or closer to the panel are not flown to.
constexpr double kShortestFlight = 60;

ConnectorQuibClock::Instant::duration seconds(double value) {
    return std::chrono::duration_cast<ConnectorQuibClock::Instant::duration>(std::chrono::duration<double>(value));
}

// The panel seen by the screen motion; it knows when the panel is gone.
class PanelHandle : public QuibMotionPanel {
public:
    explicit PanelHandle(ConnectorQuibPanel* panel) : m_panel(panel) {}
    bool exists() const override { return !m_panel.isNull(); }
    bool isVisible() const override { return m_panel && m_panel->isVisible(); }
    QRectF frame() const override { return m_panel ? QRectF(m_panel->geometry()) : QRectF(); }
    void setFrame(const QRectF& frame, bool display) override {
        if (!m_panel) return;
        m_panel->setGeometry(qRound(frame.x()), qRound(frame.y()), qRound(frame.width()), qRound(frame.height()));
        // repaint() paints before it returns, where update() would wait for the event loop.
        if (display) m_panel->repaint();
    }

private:
    // Becomes null when the panel is deleted, so a motion still holding this handle sees exists()
    // turn false instead of using a dangling pointer.
    QPointer<ConnectorQuibPanel> m_panel;
};

QuibScreenLayout qtScreens() {
    QuibScreenLayout layout;
    for (QScreen* screen : QGuiApplication::screens()) layout.visibleFrames.emplace_back(screen->availableGeometry());
    // main stays empty without a primary screen; createPanel() then assumes a 1200 by 800 area.
    if (QScreen* primary = QGuiApplication::primaryScreen()) layout.main = QRectF(primary->availableGeometry());
    return layout;
}

std::function<double()> standardRandom() {
    // The engine is shared, so copies of the returned function continue one sequence instead of
    // each repeating the same numbers. Results lie in [0, 1).
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

// The resting corner: 24 from the right edge and 40 above the bottom of the usable area.
QPointF restingOrigin(const QRectF& area, double width, double height) {
    // In a 1920 by 1080 area at the origin, a 200 by 200 panel rests at x = 1920 - 200 - 24 = 1696
    // and y = 1080 - 40 - 200 = 840.
    return {area.x() + area.width() - width - 24, area.y() + area.height() - 40 - height};
}

}  // namespace

ConnectorQuibFloatingController::ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection,
                                                                 QObject* parent)
    : ConnectorQuibFloatingController(model, inspection, Surroundings{}, parent) {}

ConnectorQuibFloatingController::ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection,
                                                                 Surroundings surroundings, QObject* parent)
    : QObject(parent),
      m_model(model),
      m_inspection(inspection),
      m_clock(surroundings.clock ? std::move(surroundings.clock) : std::make_shared<ConnectorQuibClock>()),
      m_defaults(surroundings.defaults ? surroundings.defaults : &UserDefaults::standard()),
      m_events(std::move(surroundings.events)),
      m_screens(surroundings.screens ? std::move(surroundings.screens) : qtScreens),
      m_compositing(surroundings.compositing ? std::move(surroundings.compositing)
                                             : QuibCompositor::runningAtMostSecondOld),
      m_random(surroundings.random ? std::move(surroundings.random) : standardRandom()),
      m_makePet(std::move(surroundings.makePet)) {
    // Under inspection the stored switches are not read, just as store() writes nothing, so a run
    // neither depends on the user's settings nor changes them.
    if (!m_inspection) {
        m_enabled = m_defaults->boolean(kEnabledKey).value_or(true);
        m_roamingEnabled = m_defaults->boolean(kRoamingKey).value_or(true);
    }
    m_nextRoamAt = now() + kRoamPause;
}

ConnectorQuibFloatingController::~ConnectorQuibFloatingController() {
    // The motion goes before the panel it drives. The panel has no parent to delete it, and if it
    // is already gone the pointer is null and the delete does nothing.
    m_screenMotion.reset();
    delete m_panel.data();
}

// ---- predicates ----

bool ConnectorQuibFloatingController::displayAllowed() const {
    return m_enabled && foregroundAllowed() && m_model && m_model->hasDisplayRight(m_endpointWindow) && m_compositing();
}

bool ConnectorQuibFloatingController::roamingAllowed() const {
    // A running flight is deliberately not tested here: updateVisibility() cancels the flight
    // whenever this is false, so testing m_flightPlan would end every flight on the next tick.
    return m_roamingEnabled && !m_pointerInteracting && !m_hover && m_model && m_model->canRoam() && !motionActive();
}

// ---- lifecycle ----

void ConnectorQuibFloatingController::start() {
    // The timer doubles as the mark that start() has run; a second call would otherwise connect
    // the events twice.
    if (m_timer) return;
    if (!m_events)
        m_events = std::make_unique<QuibSessionEvents>(QDBusConnection::systemBus(), QDBusConnection::sessionBus());
    // An inactive application counts as locked at first; a later applicationActivated or
    // lockedChanged(false) clears it.
    m_locked = !m_events->applicationActive();
    observe();
    if (m_enabled) {
        createPanel();
        if (m_model) m_model->activate(m_endpointWindow);
    }
    if (m_model) {
        // The destructor does not take these callbacks back from the model, so they hold a guarded
        // pointer and do nothing once the controller is gone.
        QPointer<ConnectorQuibFloatingController> self(this);
        m_model->onPointerInteraction = [self](bool flag) {
            if (self) self->setInteracting(flag);
        };
        m_model->onDesktopFlightFrame = [self](const std::string& id, double progress, const std::string& phase) {
            if (self) self->followFlight(id, progress, phase);
        };
        m_model->onDesktopBalloonFrame = [self](const json::Json& message) {
            if (!self) return;
            // A balloon that begins ends the flight before the motion gets the message, so that
            // two movers do not drive the panel at once.
            if (auto phase = message.find("phase"); message.is_object() && phase != message.end() &&
                                                    phase->is_string() && phase->get<std::string>() == "begin")
                self->cancelRoaming();
            if (self->m_screenMotion) self->m_screenMotion->receive(message);
        };
        m_model->onDesktopDragStart = [self] {
            if (!self) return;
            if (self->m_screenMotion) self->m_screenMotion->cancel();
            if (self->m_model && self->m_model->cancelDesktopBalloon) self->m_model->cancelDesktopBalloon();
        };
        m_model->setForeground(foregroundAllowed());
    }
    updateVisibility();
    m_timer = new QTimer(this);
    m_timer->setInterval(100);
    connect(m_timer, &QTimer::timeout, this, &ConnectorQuibFloatingController::updateVisibility);
    m_timer->start();
}

void ConnectorQuibFloatingController::observe() {
    auto* events = m_events.get();
    connect(events, &QuibSystemEvents::sleepingChanged, this,
            [this](bool flag) { observedChange([&] { m_sleeping = flag; }); });
    connect(events, &QuibSystemEvents::sessionActiveChanged, this,
            [this](bool flag) { observedChange([&] { m_sessionActive = flag; }); });
    connect(events, &QuibSystemEvents::lockedChanged, this,
            [this](bool flag) { observedChange([&] { m_locked = flag; }); });
    connect(events, &QuibSystemEvents::applicationActivated, this,
            [this] { observedChange([&] { m_locked = false; }); });
    connect(events, &QuibSystemEvents::screensChanged, this,
            [this] { observedChange([&] { displayConfigurationChanged(); }); });
    connect(events, &QuibSystemEvents::terminating, this, [this] {
        // Hiding comes first, then m_terminated, which makes observedChange() and
        // updateVisibility() return early. A timer tick or session event arriving during the
        // release wait therefore cannot bring the panel back.
        suspend();
        m_terminated = true;
        // The lease goes back before the process ends or not at all: a release left unanswered
        // would hold the one operation slot at the next start.
        if (m_model) m_model->finishReleaseBeforeQuit(kQuitReleaseWait);
    });
}

// Runs the change first, then tells the model the resulting foreground state, and only then works
// out visibility, so displayAllowed() asks for the display right after the model has heard the
// news. After termination the change itself is dropped too.
void ConnectorQuibFloatingController::observedChange(const std::function<void()>& change) {
    if (m_terminated) return;
    change();
    if (m_model) m_model->setForeground(foregroundAllowed());
    updateVisibility();
}

// Hides and stops everything without touching the flags behind displayAllowed(). In the
// terminating handler it is m_terminated that keeps later ticks from showing the panel again.
void ConnectorQuibFloatingController::suspend() {
    cancelRoaming();
    if (m_panel) m_panel->orderOut();
    if (m_screenMotion) m_screenMotion->cancel();
    if (m_model) m_model->setForeground(false);
}

// ---- switches ----

void ConnectorQuibFloatingController::setEnabled(bool flag) {
    // An unchanged value is neither published nor stored. wake() relies on this to call
    // setEnabled(true) freely, and for the same reason repeats the foreground and visibility steps
    // itself.
    if (flag == m_enabled) return;
    publish(*this, m_enabled, flag);
    store(kEnabledKey, flag);
    if (!flag) {
        // The flight ends first, which stores the panel's place, and the model's endpoint is given
        // up last, once nothing is shown or moving.
        cancelRoaming();
        if (m_panel) m_panel->orderOut();
        if (m_screenMotion) m_screenMotion->cancel();
        if (m_model) m_model->deactivate(m_endpointWindow);
        return;
    }
    createPanel();
    if (m_model) {
        m_model->activate(m_endpointWindow);
        m_model->setForeground(foregroundAllowed());
    }
    updateVisibility();
}

void ConnectorQuibFloatingController::wake() {
    setEnabled(true);
    if (m_model) m_model->setForeground(foregroundAllowed());
    updateVisibility();
    if (m_model) m_model->wake();
}

// There is no check for an unchanged value: each call ends a flight and restarts the 25 s pause,
// even when the switch already stood there.
void ConnectorQuibFloatingController::setRoaming(bool flag) {
    publish(*this, m_roamingEnabled, flag);
    store(kRoamingKey, flag);
    cancelRoaming();
    m_nextRoamAt = now() + kRoamPause;
}

void ConnectorQuibFloatingController::setHover(bool flag) {
    m_hover = flag;
    if (flag) cancelRoaming();
    // Set on leaving as well as on entering, so the next flight starts no sooner than 25 s after
    // the pointer has left.
    m_nextRoamAt = now() + kRoamPause;
}

// Called for press and release alike, so the 90 s count from the release. The place is stored on
// release because windowDidMove() stores nothing while the pointer is down.
void ConnectorQuibFloatingController::setInteracting(bool flag) {
    m_pointerInteracting = flag;
    cancelRoaming();
    m_nextRoamAt = now() + kPressPause;
    if (!flag) persistPosition();
}

void ConnectorQuibFloatingController::store(const char* key, json::Json value) {
    if (m_inspection) return;
    // A failed write is only logged; the switch keeps its new value for this run.
    if (auto error = m_defaults->set(key, std::move(value)))
        qCWarning(lcCompanion) << "floating companion setting not stored:" << key << error.message().c_str();
}

// ---- visibility and roaming ----

void ConnectorQuibFloatingController::updateVisibility() {
    if (m_terminated) return;
    if (displayAllowed()) {
        if (m_panel && !m_panel->isVisible()) m_panel->orderFront();
        if (roamingAllowed()) {
            // A flight whose last frame never arrives is dropped at its deadline. Without this the
            // leftover plan would block beginRoaming() for good.
            if (m_flightPlan && now() >= m_flightPlan->deadline) {
                cancelRoaming();
                m_nextRoamAt = now() + kRoamPause;
            }
            if (!m_flightPlan && now() >= m_nextRoamAt) beginRoaming();
        } else {
            // Runs on every tick while roaming is not allowed; without a plan it returns at once
            // and stores nothing.
            cancelRoaming();
        }
        return;
    }
    // The release may not reach a hidden panel, and a flag left set would keep roamingAllowed()
    // false after the panel returns.
    m_pointerInteracting = false;
    cancelRoaming();
    if (m_panel) m_panel->orderOut();
    if (m_screenMotion) m_screenMotion->cancel();
}

void ConnectorQuibFloatingController::beginRoaming() {
    if (m_flightPlan || motionActive() || !m_roamingEnabled || m_pointerInteracting || m_hover) return;
    if (!m_model || !m_model->canRoam() || !m_model->hasDisplayRight(m_endpointWindow)) return;
    if (!panelVisible() || !m_model->requestDesktopFlight) return;
    QRectF frame = panelFrame();
    auto screen = screens().screenHolding(frame.center());
    if (!screen) return;
    // Keeps destinations 12 away from each edge. With a 1920 wide area at x = 0 and a 200 wide
    // panel, x runs from 12 to just under 12 + (1896 - 200) = 1708.
    QRectF area = screen->adjusted(kEdgeInset, kEdgeInset, -kEdgeInset, -kEdgeInset);
    // m_nextRoamAt is left alone here, so a panel too large for this screen is simply tried again
    // on the next tick.
    if (area.width() < frame.width() || area.height() < frame.height()) return;

    QPointF destination;
    // Tries up to six random places and stops at the first that is far enough. The sixth may still
    // be too near, hence the second distance check below, which waits out another pause instead.
    for (int draw = 0; draw < 6; ++draw) {
        destination = {area.x() + m_random() * (area.width() - frame.width()),
                       area.y() + m_random() * (area.height() - frame.height())};
        if (std::hypot(destination.x() - frame.x(), destination.y() - frame.y()) > kShortestFlight) break;
    }
    double distance = std::hypot(destination.x() - frame.x(), destination.y() - frame.y());
    if (distance <= kShortestFlight) {
        m_nextRoamAt = now() + kRoamPause;
        return;
    }
    // Long flights are quick dashes, short ones slower hops: 900 gives 900 / 9000 = 0.1 s, while
    // 100 gives 100 / 400 = 0.25 s. The bounds hold a flight of 140 to 0.08 s, one of 2000 to 0.14
    // s and one of 61 to 0.18 s.
    double duration = distance >= 140 ? std::min(std::max(distance / 9000, 0.08), 0.14)
                                      : std::min(std::max(distance / 400, 0.18), 0.4);
    FlightPlan plan;
    plan.id = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
    plan.start = frame;
    plan.destination = QRectF(destination, frame.size());
    // Three seconds of slack beyond the flight itself for its frames to arrive.
    plan.deadline = now() + seconds(duration + 3);
    // Stored before the request goes out, since followFlight() ignores frames that match no plan,
    // including one that came back during the call.
    m_flightPlan = plan;
    // The page measures y upward.
    m_model->requestDesktopFlight(plan.id, destination.x() - frame.x(), -(destination.y() - frame.y()),
                                  duration * 1000);
}

void ConnectorQuibFloatingController::followFlight(const std::string& id, double progress, const std::string& phase) {
    // Late frames of an earlier flight carry another id and must not move the panel or end the
    // current flight.
    if (!m_flightPlan || m_flightPlan->id != id) return;
    if (phase == "cancelled") {
        cancelRoaming();
        m_nextRoamAt = now() + kRetryPause;
        return;
    }
    // Conditions are checked anew on each frame, because they can change between two timer ticks.
    // Progress must be finite, at most 1 and not below the last value: 0.4 followed by 0.4 passes,
    // 0.4 followed by 0.3 ends the flight.
    bool accepted = m_enabled && foregroundAllowed() && !m_pointerInteracting && !m_hover && m_model &&
                    m_model->canRoam() && m_model->hasDisplayRight(m_endpointWindow) && panelVisible() &&
                    std::isfinite(progress) && m_flightPlan->progress <= progress && progress <= 1;
    if (!accepted) {
        cancelRoaming();
        m_nextRoamAt = now() + kRetryPause;
        return;
    }
    m_flightPlan->progress = progress;
    const QRectF& from = m_flightPlan->start;
    const QRectF& to = m_flightPlan->destination;
    // Interpolated from the fixed start, not from the current place, so rounding to whole pixels
    // does not add up. From x = 100 to x = 500, progress 0.25 gives 200.
    movePanel({from.x() + progress * (to.x() - from.x()), from.y() + progress * (to.y() - from.y())});
    if (phase == "complete") {
        // from and to refer into the plan, so it is reset only after the move. The next flight
        // comes 25 to 55 s later, and the place is stored here because windowDidMove() skips
        // storing while a plan exists.
        m_flightPlan.reset();
        m_nextRoamAt = now() + seconds(25 + m_random() * 30);
        persistPosition();
    }
}

void ConnectorQuibFloatingController::cancelRoaming() {
    if (!m_flightPlan) return;
    // The id is copied and the plan cleared before the model is called, so a "cancelled" frame
    // sent back during that call finds no plan and does not lead here again. The panel stays where
    // the flight stopped, and that place is stored.
    std::string id = m_flightPlan->id;
    m_flightPlan.reset();
    if (m_model && m_model->cancelDesktopFlight) m_model->cancelDesktopFlight(id);
    persistPosition();
}

void ConnectorQuibFloatingController::displayConfigurationChanged() {
    cancelRoaming();
    if (motionActive()) {
        m_screenMotion->cancel();
        if (m_model && m_model->cancelDesktopBalloon) m_model->cancelDesktopBalloon();
    }
    if (!m_panel) return;
    QuibScreenLayout layout = screens();
    QRectF frame = panelFrame();
    // The panel moves only if its centre lies on no remaining screen, for example after a monitor
    // was unplugged; otherwise it keeps the user's place.
    if (!layout.anyHolds(frame.center()) && layout.main)
        movePanel(restingOrigin(*layout.main, frame.width(), frame.height()));
}

// ---- panel ----

void ConnectorQuibFloatingController::createPanel() {
    // Both start() and setEnabled() come here; hiding keeps the panel, so it is normally built
    // once.
    if (m_panel) return;
    QuibScreenLayout layout = screens();
    QRectF area = layout.main.value_or(QRectF(0, 0, 1200, 800));
    QPointF origin = restingOrigin(area, kWidth, kHeight);
    if (!m_inspection) {
        if (auto text = m_defaults->string(kFrameKey)) {
            // Only the stored corner is used, the size always being kWidth by kHeight. A frame
            // that does not parse, or whose centre is on no present screen, gives way to the
            // resting corner.
            if (auto stored = parseFrame(*text); stored && layout.anyHolds(stored->center()))
                origin = stored->topLeft();
        }
    }
    auto* panel = new ConnectorQuibPanel;
    panel->setGeometry(qRound(origin.x()), qRound(origin.y()), static_cast<int>(kWidth), static_cast<int>(kHeight));
    new UILanguageEnvironment(panel, *m_defaults, UILanguageEnvironment::standardSystem());
    auto* fill = new QVBoxLayout(panel);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(new ConnectorQuibFloatingView(m_model, this, m_endpointWindow, panel, m_makePet));
    QPointer<ConnectorQuibFloatingController> self(this);
    panel->moved = [self] {
        if (self) self->windowDidMove();
    };
    panel->hovered = [self](bool flag) {
        if (self) self->setHover(flag);
    };
    m_panel = panel;
    m_seenOrigin = panel->pos();
    // The motion reaches the panel only through the handle and the controller only through guarded
    // callbacks, so it can ask for screens or permission even as either goes away.
    m_panelHandle = std::make_shared<PanelHandle>(panel);
    m_screenMotion = std::make_unique<QuibDesktopScreenMotion>(
        m_panelHandle, [self] { return self ? self->screens() : QuibScreenLayout{}; },
        [self] { return self && self->displayAllowed(); },
        [self](const json::Json& configuration) {
            if (self && self->m_model && self->m_model->configureDesktopBalloon)
                self->m_model->configureDesktopBalloon(configuration);
        },
        [self](const QSizeF& size) {
            if (self) self->setSurfaceSize(size);
        });
}

void ConnectorQuibFloatingController::setSurfaceSize(const QSizeF& size) {
    publish(*this, m_surfaceSize, size);
}

void ConnectorQuibFloatingController::windowDidMove() {
    // Showing the window reports its place too; only a real change counts as a move.
    QPoint origin = m_panel ? m_panel->pos() : QPoint();
    if (origin == m_seenOrigin) return;
    m_seenOrigin = origin;
    // Steps of a flight, a balloon or a drag are not stored one by one; this catches the remaining
    // moves, such as those made by the window manager.
    if (!m_flightPlan && !motionActive() && !m_pointerInteracting) persistPosition();
}

void ConnectorQuibFloatingController::persistPosition() {
    // While the screen motion runs, the panel's frame may be a passing one that should not be
    // restored at the next start.
    if (m_inspection || motionActive() || !m_panel) return;
    store(kFrameKey, frameString(panelFrame()));
}

QuibScreenLayout ConnectorQuibFloatingController::screens() const { return m_screens(); }

QRectF ConnectorQuibFloatingController::panelFrame() const { return m_panel ? QRectF(m_panel->geometry()) : QRectF(); }

bool ConnectorQuibFloatingController::panelVisible() const { return m_panel && m_panel->isVisible(); }

void ConnectorQuibFloatingController::movePanel(const QPointF& origin) {
    if (m_panel) m_panel->move(qRound(origin.x()), qRound(origin.y()));
}

// ---- stored frame ----

std::string ConnectorQuibFloatingController::frameString(const QRectF& frame) {
    // Twelve significant digits and no locale: a 200 by 200 frame at (1696, 840) becomes "{{1696,
    // 840}, {200, 200}}", the form parseFrame() reads back.
    auto number = [](double value) { return QString::number(value, 'g', 12).toStdString(); };
    return "{{" + number(frame.x()) + ", " + number(frame.y()) + "}, {" + number(frame.width()) + ", " +
           number(frame.height()) + "}}";
}

std::optional<QRectF> ConnectorQuibFloatingController::parseFrame(const std::string& text) {
    // Matches the whole text, with a sign allowed only on the origin, exactly one space after each
    // comma and no exponents.
    static const std::regex form(
        R"(\{\{(-?\d+(?:\.\d+)?), (-?\d+(?:\.\d+)?)\}, \{(\d+(?:\.\d+)?), (\d+(?:\.\d+)?)\}\})");
    // Checked before matching, because std::regex can recurse deeply on long input.
    if (text.size() > 200) return std::nullopt;
    std::smatch match;
    if (!std::regex_match(text, match, form)) return std::nullopt;
    double values[4];
    for (int i = 0; i < 4; ++i) {
        // Read in the C locale whatever the process locale is.
        bool ok = false;
        // Group 0 is the whole match, so the four numbers are groups 1 to 4.
        values[i] = QString::fromStdString(match[i + 1].str()).toDouble(&ok);
        if (!ok || !std::isfinite(values[i])) return std::nullopt;
    }
    return QRectF(values[0], values[1], values[2], values[3]);
}

}  // namespace vessik
