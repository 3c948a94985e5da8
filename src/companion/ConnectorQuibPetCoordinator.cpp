/*
 * Keeps the companion page in step with the model. A timer calls update(), which works out
 * visibility and life mode and sends the page a state script only when its text differs from the
 * last one. In the other direction receive() takes the page's messages and hands them to the
 * model's slots or to a signal. No state goes out before the page has reported ready. The model
 * knows each coordinator by its gate id, from attach() until stop().
 */
#include "companion/ConnectorQuibPetCoordinator.h"

#include <QFileInfo>

#include "companion/CompanionLog.h"
#include "companion/QuibPetMessage.h"
#include "companion/QuibPetScript.h"

namespace vessik {

using json::Json;

ConnectorQuibPetCoordinator::ConnectorQuibPetCoordinator(ConnectorQuibModel* model, QUuid window,
                                                         ConnectorQuibPresentation presentation,
                                                         std::shared_ptr<const ConnectorQuibClock> clock,
                                                         QObject* parent)
    : QObject(parent),
      m_model(model),
      m_window(window),
      m_id(QUuid::createUuid()),
      m_presentation(presentation),
      m_clock(std::move(clock)) {
    // Only marks the state as changed; the next update() does the work, so several changes within
    // one tick cost one script.
    if (m_model) connect(m_model, &ConnectorQuibModel::changed, this, [this] { m_stateChanged = true; });
}

ConnectorQuibPetCoordinator::~ConnectorQuibPetCoordinator() { stop(); }

// Only the personal presentation wires up the pointer. These callbacks live in the page and may
// outlast the coordinator, so they capture a weak model pointer and copies of the ids instead of
// this.
void ConnectorQuibPetCoordinator::bind(QuibPetPage* page) {
    if (page && personal()) {
        auto& pointer = page->pointer();
        QPointer<ConnectorQuibModel> model = m_model;
        pointer.allowsNativeDesktopInteraction = [model, window = m_window, gate = m_id] {
            return model && model->visible(window, gate, ConnectorQuibPresentation::personal);
        };
        pointer.onPointerInteraction = [model](bool pressed) {
            if (!model) return;
            // Called through a copy, so that a handler which replaces the model's slot does not
            // destroy the function that is running.
            if (auto slot = model->onPointerInteraction) slot(pressed);
        };
        pointer.onDesktopDragStart = [model] {
            if (!model) return;
            if (auto slot = model->onDesktopDragStart) slot();
        };
    }
    attach(page);
}

// May run twice: first with no page, then with the real one once it exists. The second call
// replaces the view and the gate's closure but keeps the timer.
void ConnectorQuibPetCoordinator::attach(QuibPetPage* page) {
    m_view = page;
    if (m_model) {
        QPointer<QuibPetPage> view = page;
        m_model->attachGate(m_id, m_presentation, [view] {
            // Each step only while the view lives; `last` stays, so an unchanged state is not re-sent.
            if (!view) return;
            view->setHidden(true);
            if (!view) return;
            view->pointer().cancelPointer();
            if (!view) return;
            view->orderOutPanel();
            if (!view) return;
            view->evaluate(QuibPetScript::hide());
        });
        if (personal()) {
            QPointer<ConnectorQuibPetCoordinator> self(this);
            // Plain assignments: the personal coordinator attached last receives these calls. The
            // weak self turns them into no-ops after its destruction.
            m_model->configureDesktopBalloon = [self](const Json& configuration) {
                if (!self || !configuration.is_object()) return;
                std::string text;
                try {
                    text = json::dump(configuration);
                } catch (const json::JsonError&) {
                    return;  // a dictionary that cannot be written is dropped
                }
                self->evaluate(QuibPetScript::configureBalloon(text));
            };
            m_model->cancelDesktopBalloon = [self] {
                if (self) self->evaluate(QuibPetScript::cancelBalloon());
            };
            m_model->requestDesktopFlight = [self](const std::string& id, double dx, double dy, double durationMs) {
                if (self) self->requestDesktopFlight(id, dx, dy, durationMs);
            };
            m_model->cancelDesktopFlight = [self](const std::string& id) {
                if (self) self->evaluate(QuibPetScript::cancelFlight(id));
            };
        }
    }
    // One timer for the object's life until stop(); a second one would double the ticks.
    if (!m_timer) {
        m_timer = new QTimer(this);
        m_timer->setInterval(kTick);
        connect(m_timer, &QTimer::timeout, this, &ConnectorQuibPetCoordinator::update);
    }
    m_timer->start();
}

void ConnectorQuibPetCoordinator::update() {
    const bool visible =
        m_model && m_model->visible(m_window, m_id, m_presentation) && m_view && m_view->windowVisible();
    // Applied on every tick, even before the page is ready, so a view that may not be seen is
    // hidden without waiting for a script.
    if (m_view) m_view->setHidden(!visible);
    if (!m_ready || !m_model) return;
    // Most ticks find nothing changed: the text would come out as the one sent last.
    const auto nowMs = static_cast<double>(m_clock->wallMs());
    // Time alone can change the mode, so the crossing of the sleep limit is watched too. With a
    // limit of 1000 the test is true at 999 and false at 1000, and that tick builds the text again
    // though the model reported nothing.
    if (!m_stateChanged && visible == m_builtVisible && (nowMs < m_builtSleepUntil) == m_builtBeforeSleepUntil) return;
    const Json& state = m_model->state();
    m_stateChanged = false;
    m_builtVisible = visible;
    m_builtSleepUntil = QuibPetScript::sleepUntil(state);
    m_builtBeforeSleepUntil = nowMs < m_builtSleepUntil;
    const std::string mode = QuibPetScript::lifeMode(state, m_model->guide(), nowMs);
    std::string appearance;
    try {
        appearance = QuibPetScript::appearance(state);
    } catch (const json::JsonError&) {
        // The flags above are already updated, so a state that cannot be written is skipped until
        // the next change instead of being tried on every tick.
        return;
    }
    // The page is interactive only while it is seen and in one of these two modes.
    const bool interaction = visible && (mode == "active" || mode == "hungry");
    std::string text = QuibPetScript::state(appearance, mode, interaction, visible);
    // A model change need not alter what the page shows; equal text is not sent again.
    if (text == m_last) return;
    m_last = std::move(text);
    evaluate(m_last);
}

// Called by the owner and again by the destructor. The timer is cleared to null, so the second
// call skips it.
void ConnectorQuibPetCoordinator::stop() {
    if (m_timer) {
        m_timer->stop();
        delete m_timer;
        m_timer = nullptr;
    }
    if (m_model) m_model->detachGate(m_id);
}

bool ConnectorQuibPetCoordinator::visibleAsPersonal() const {
    return m_model && m_model->visible(m_window, m_id, ConnectorQuibPresentation::personal);
}

void ConnectorQuibPetCoordinator::receive(const Json& body) {
    const auto message = QuibPetMessage::read(body);
    if (!message) return;
    switch (message->type) {
    case QuibPetMessage::Type::desktopBalloon:
        // visibleAsPersonal() also proves that the model exists, which the call below relies on.
        // Balloon frames need the window itself to be visible as well; flight frames do not ask
        // for that.
        if (personal() && m_ready && visibleAsPersonal() && m_view && !m_view->isHidden() && m_view->windowVisible()) {
            if (auto slot = m_model->onDesktopBalloonFrame) slot(message->body);
        }
        return;
    case QuibPetMessage::Type::desktopFlight:
        if (personal() && m_ready && visibleAsPersonal() && m_view && !m_view->isHidden()) {
            if (auto slot = m_model->onDesktopFlightFrame) slot(message->id, message->progress, message->phase);
        }
        return;
    case QuibPetMessage::Type::desktopArea:
        // Needs neither readiness nor visibility, so an area reported early or while hidden still
        // gets through.
        if (personal()) emit drawnAreaChanged(QRectF(message->x, message->y, message->width, message->height));
        return;
    case QuibPetMessage::Type::ready:
        if (!m_ready) qCInfo(lcCompanion) << "companion page ready";
        // Both flags come before update(): without the first it returns before sending, and the
        // second keeps it from taking the nothing-changed exit. The surface goes out ahead of the
        // state, so the page knows its presentation first.
        m_ready = true;
        m_stateChanged = true;
        evaluate(QuibPetScript::surface(m_presentation));
        update();
        return;
    }
}

// A flight that cannot start is answered with a "cancelled" frame, so the requester is not left
// waiting. This holds both for a refusal here and for a page that does not answer true.
void ConnectorQuibPetCoordinator::requestDesktopFlight(const std::string& id, double dx, double dy, double durationMs) {
    if (!(m_ready && m_view && !m_view->isHidden() && visibleAsPersonal())) {
        flightCancelled(id);
        return;
    }
    QPointer<ConnectorQuibPetCoordinator> self(this);
    // The answer comes later, when the coordinator may be gone, hence the weak pointer and the
    // copied id.
    m_view->evaluate(QuibPetScript::beginFlight(id, dx, dy, durationMs), [self, id](const QVariant& answer) {
        // A true answer means the page now reports the flight itself.
        if (isScriptTrue(answer)) return;
        if (self) self->flightCancelled(id);
    });
}

void ConnectorQuibPetCoordinator::flightCancelled(const std::string& id) {
    if (!m_model) return;
    // Uses the same slot as the page's own flight frames, with progress 0, so the model needs no
    // second path for refusals.
    if (auto slot = m_model->onDesktopFlightFrame) slot(id, 0, "cancelled");
}

// Allows only existing local files below the renderer folder. Canonical paths resolve links and
// "..", and are empty for a missing file, which is refused. The added "/" matters: with the folder
// "/a/Quib", "/a/Quib/p.html" passes while "/a/QuibX/p.html" does not.
bool ConnectorQuibPetCoordinator::allowsNavigation(const QUrl& url, const QString& rendererFolder) {
    if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty()) return false;
    const QString folder = QFileInfo(rendererFolder).canonicalFilePath();
    const QString file = QFileInfo(url.toLocalFile()).canonicalFilePath();
    return !folder.isEmpty() && !file.isEmpty() && file.startsWith(folder + QLatin1Char('/'));
}

void ConnectorQuibPetCoordinator::evaluate(const std::string& script) {
    // Without a view the script is dropped, not queued.
    if (m_view) m_view->evaluate(script);
}

}  // namespace vessik
