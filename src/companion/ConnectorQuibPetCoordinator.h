#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QRectF>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include "common/StrictJson.h"
#include "companion/ConnectorQuibClock.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/QuibPetPage.h"

namespace vessik {

// The host side of one shown companion page: its display gate towards the model, the state pushed
// to the page every 0.1 s when it changed, the page's messages, flights and balloon calls for the
// personal companion. Knows the page only through QuibPetPage, so it runs without a web engine.
// Main thread only.
class ConnectorQuibPetCoordinator : public QObject {
    Q_OBJECT

public:
    static constexpr auto kTick = std::chrono::milliseconds(100);

    ConnectorQuibPetCoordinator(
        ConnectorQuibModel* model, QUuid window, ConnectorQuibPresentation presentation,
        std::shared_ptr<const ConnectorQuibClock> clock = std::make_shared<ConnectorQuibClock>(),
        QObject* parent = nullptr);
    ~ConnectorQuibPetCoordinator() override;

    // The display-gate identity of this view.
    const QUuid& id() const { return m_id; }
    bool ready() const { return m_ready; }
    const std::string& last() const { return m_last; }
    bool ticking() const { return m_timer != nullptr && m_timer->isActive(); }

    // Hooks the personal companion's pointer to the model, then attaches.
    void bind(QuibPetPage* page);
    // Keeps the page weakly, becomes the model's display owner and starts the timer.
    void attach(QuibPetPage* page);
    // Shows or hides the page as the model allows and pushes a changed state.
    void update();
    // Timer off, display gate released.
    void stop();
    // One message the page posted.
    void receive(const json::Json& body);

    void requestDesktopFlight(const std::string& id, double dx, double dy, double durationMs);

    // A navigation, or any load of the page, may go only to an existing file inside
    // `rendererFolder` (links resolved), so the page cannot leave the local resource.
    static bool allowsNavigation(const QUrl& url, const QString& rendererFolder);

signals:
    // Where the personal companion's page draws, in the view's pixels; empty when it draws nothing.
    void drawnAreaChanged(const QRectF& area);

private:
    bool personal() const { return m_presentation == ConnectorQuibPresentation::personal; }
    bool visibleAsPersonal() const;
    void evaluate(const std::string& script);
    void flightCancelled(const std::string& id);

    QPointer<ConnectorQuibModel> m_model;
    QUuid m_window;
    QUuid m_id;
    QPointer<QuibPetPage> m_view;
    bool m_ready = false;
    QTimer* m_timer = nullptr;
    std::string m_last;
    // What the last state text was built from: it is built again only when one of these changed,
    // as the same inputs give the same text. The wall clock counts only as before or after the
    // state's "sleepUntil".
    bool m_stateChanged = true;
    bool m_builtVisible = false;
    double m_builtSleepUntil = 0;
    bool m_builtBeforeSleepUntil = false;
    ConnectorQuibPresentation m_presentation;
    std::shared_ptr<const ConnectorQuibClock> m_clock;
};

}  // namespace vessik
