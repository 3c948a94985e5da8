#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QTimer>
#include <QUuid>

#include "companion/ConnectorQuibClock.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/QuibDesktopScreenMotion.h"
#include "companion/QuibSystemEvents.h"

namespace vessik {

class UserDefaults;

// The floating desktop companion: owns the panel that shows the user's companion above other
// windows, decides when it may be on screen (enabled, session active and unlocked, awake, the
// model's display right, a compositing manager), roams it to random places and keeps its
// position in the user defaults. Main thread only; lives as long as the application.
class ConnectorQuibFloatingController : public QObject {
    Q_OBJECT

public:
    using Instant = ConnectorQuibClock::Instant;

    static constexpr const char* kEnabledKey = "vessik.desktop-floating.enabled.v1";
    static constexpr const char* kRoamingKey = "vessik.desktop-floating.roaming.v1";
    static constexpr const char* kFrameKey = "vessik.desktop-floating.frame.v1";
    static constexpr double kWidth = 240;
    static constexpr double kHeight = 260;

    // What the controller meets of the desktop; tests hand in their own.
    struct Surroundings {
        std::shared_ptr<const ConnectorQuibClock> clock;
        UserDefaults* defaults = nullptr;
        // Made at `start` when absent: logind on the system bus, the screen saver on the session bus.
        std::unique_ptr<QuibSystemEvents> events;
        std::function<QuibScreenLayout()> screens;
        std::function<bool()> compositing;
        // Uniform in [0, 1].
        std::function<double()> random;
        // The companion's view on the panel; the web-rendered pet when absent.
        std::function<QWidget*(ConnectorQuibModel*, QUuid, QWidget*)> makePet;
    };

    struct FlightPlan {
        std::string id;
        QRectF start;
        QRectF destination;
        Instant deadline;
        double progress = 0;
    };

    ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection, QObject* parent = nullptr);
    ConnectorQuibFloatingController(ConnectorQuibModel* model, bool inspection, Surroundings surroundings,
                                    QObject* parent = nullptr);
    ~ConnectorQuibFloatingController() override;

    void start();
    void suspend();
    void setEnabled(bool enabled);
    void wake();
    void setRoaming(bool roaming);
    void setHover(bool hover);
    void setInteracting(bool interacting);
    void updateVisibility();
    void beginRoaming();
    void followFlight(const std::string& id, double progress, const std::string& phase);
    void cancelRoaming();
    void persistPosition();
    void displayConfigurationChanged();

    bool started() const { return m_timer != nullptr; }
    bool enabled() const { return m_enabled; }
    bool roamingEnabled() const { return m_roamingEnabled; }
    const QSizeF& surfaceSize() const { return m_surfaceSize; }
    bool inspection() const { return m_inspection; }
    ConnectorQuibModel* model() const { return m_model; }
    const QUuid& endpointWindow() const { return m_endpointWindow; }
    ConnectorQuibPanel* panel() const { return m_panel; }
    QuibDesktopScreenMotion* screenMotion() const { return m_screenMotion.get(); }
    QuibSystemEvents* events() const { return m_events.get(); }
    bool locked() const { return m_locked; }
    bool sleeping() const { return m_sleeping; }
    bool sessionActive() const { return m_sessionActive; }
    bool pointerInteracting() const { return m_pointerInteracting; }
    bool hover() const { return m_hover; }
    const std::optional<FlightPlan>& flightPlan() const { return m_flightPlan; }
    Instant nextRoamAt() const { return m_nextRoamAt; }

    bool foregroundAllowed() const { return !m_locked && !m_sleeping && m_sessionActive; }
    bool displayAllowed() const;
    bool motionActive() const { return m_screenMotion && m_screenMotion->active(); }
    bool roamingAllowed() const;

    // The panel frame in the stored form "{{x, y}, {width, height}}", and back.
    static std::string frameString(const QRectF& frame);
    static std::optional<QRectF> parseFrame(const std::string& text);

signals:
    void willChange();
    void changed();

private:
    void createPanel();
    void windowDidMove();
    void observe();
    void observedChange(const std::function<void()>& change);
    void setSurfaceSize(const QSizeF& size);
    void store(const char* key, json::Json value);
    QuibScreenLayout screens() const;
    QRectF panelFrame() const;
    void movePanel(const QPointF& origin);
    bool panelVisible() const;
    Instant now() const { return m_clock->monotonic(); }

    QPointer<ConnectorQuibModel> m_model;
    bool m_inspection;
    std::shared_ptr<const ConnectorQuibClock> m_clock;
    UserDefaults* m_defaults;
    std::unique_ptr<QuibSystemEvents> m_events;
    std::function<QuibScreenLayout()> m_screens;
    std::function<bool()> m_compositing;
    std::function<double()> m_random;
    std::function<QWidget*(ConnectorQuibModel*, QUuid, QWidget*)> m_makePet;

    bool m_enabled = true;
    bool m_roamingEnabled = true;
    QSizeF m_surfaceSize{kWidth, kHeight};
    QUuid m_endpointWindow = QUuid::createUuid();
    QPointer<ConnectorQuibPanel> m_panel;
    std::shared_ptr<QuibMotionPanel> m_panelHandle;
    std::unique_ptr<QuibDesktopScreenMotion> m_screenMotion;
    QTimer* m_timer = nullptr;
    bool m_locked = false;
    bool m_sleeping = false;
    bool m_sessionActive = true;
    bool m_pointerInteracting = false;
    bool m_hover = false;
    std::optional<FlightPlan> m_flightPlan;
    Instant m_nextRoamAt;
    bool m_terminated = false;
    QPoint m_seenOrigin;
};

}  // namespace vessik
