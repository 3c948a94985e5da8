#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/QuibSystemEvents.h"
#include "companion/model/QuibModelFixture.h"
#include "platform/defaults/UserDefaults.h"
#include "support/TempDir.h"

namespace vessik::test {

// A widget application whose user defaults live in a fresh folder.
void ensureFloatingApplication();

// The desktop's events as the test sends them.
class FakeSystemEvents : public QuibSystemEvents {
    Q_OBJECT

public:
    bool applicationActive() const override { return active; }
    bool active = true;
};

// What the companion page was asked through the model's slots.
struct PageRecord {
    struct Flight {
        std::string id;
        double dx, dy, durationMs;
    };
    std::vector<Flight> flights;
    std::vector<std::string> cancelledFlights;
    std::vector<json::Json> balloonConfigs;
    int balloonCancels = 0;
};

// A controller over a model that may show the companion, with a standing clock, fake events,
// one 1920 × 1050 screen below a 30-pixel bar and random draws the test lines up.
struct FloatingRig {
    // `realDesktop`: the screens Qt reports and the X server's compositor instead of the fakes.
    // `pageFolder`: the web companion with that folder's page instead of a plain widget.
    explicit FloatingRig(bool inspection = false, bool start = true, bool onRealDesktop = false,
                         std::optional<QString> pageFolder = std::nullopt);
    ~FloatingRig();

    void makeController(bool inspection);
    // A published, hatched companion with a long lease: the model grants the display.
    void grantDisplay();
    void advance(std::chrono::milliseconds by);
    void tick() { controller->updateVisibility(); }
    bool shown() const { return controller->panel() && controller->panel()->isVisible(); }
    QRect frame() const { return controller->panel()->geometry(); }
    std::optional<std::string> storedFrame() const {
        return defaults->string(ConnectorQuibFloatingController::kFrameKey);
    }

    TempDir folder;
    std::shared_ptr<ManualQuibClock> clock = std::make_shared<StandingQuibClock>();
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<ConnectorQuibModel> model;
    FakeSystemEvents* events = nullptr;
    QuibScreenLayout screens{{QRectF(0, 30, 1920, 1050)}, QRectF(0, 30, 1920, 1050)};
    bool compositing = true;
    bool realDesktop = false;
    std::optional<QString> pageFolder;
    std::deque<double> draws;
    PageRecord page;
    std::unique_ptr<ConnectorQuibFloatingController> controller;
};

}  // namespace vessik::test
