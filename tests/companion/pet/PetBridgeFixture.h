/*
 * Sets up a model, a coordinator and a fake page on a manual clock, and records what the model
 * reports outward. A test calls showPersonal() or showGuide() first, since coordinator and page do
 * not exist before that, and then ready() if scripts are to flow.
 */
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "../model/QuibModelFixture.h"
#include "FakePetPage.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "support/TempDir.h"

namespace vessik::test {

// A model over an empty state directory, a coordinator for one presentation bound to a fake page,
// and every model slot the other views would install recorded.
class PetBridge : public ::testing::Test {
public:
    using Json = nlohmann::json;
    using Presentation = ConnectorQuibPresentation;

    PetBridge() : clock(std::make_shared<ManualQuibClock>()) {
        ensureCoreApplication();
        model = std::make_unique<ConnectorQuibModel>(temp.path() + "/state", clock);
        model->onPointerInteraction = [this](bool pressed) { interactions.push_back(pressed); };
        model->onDesktopDragStart = [this] { ++dragStarts; };
        model->onDesktopFlightFrame = [this](const std::string& id, double progress, const std::string& phase) {
            flights.emplace_back(id, progress, phase);
        };
        model->onDesktopBalloonFrame = [this](const Json& body) { balloons.push_back(body); };
    }

    // On a repeated call the old coordinator is destroyed before the page it was bound to, because
    // the coordinator is assigned first.
    void make(Presentation presentation) {
        coordinator = std::make_unique<ConnectorQuibPetCoordinator>(model.get(), window, presentation, clock);
        page = std::make_unique<FakePetPage>();
        coordinator->bind(page.get());
    }
    // The personal companion with the display right: a published companion and a live lease.
    void showPersonal(Json state = Json{{"stage", "quib"}, {"satiety", 5}}) {
        model->activate(window);
        make(Presentation::personal);
        model->publishCompanion("quib_1", std::move(state));
        // The lease ends ten seconds ahead on the manual clock, so real time spent in a test does
        // not use it up.
        model->setLease(Json{{"endpointId", "qep_x"}, {"epoch", 1}}, clock->monotonic() + std::chrono::seconds(10));
    }
    // Withdraws any published companion before the guide is switched on.
    void showGuide() {
        model->publishCompanion(std::nullopt, Json::object());
        model->setGuide(true);
        make(Presentation::guide);
    }
    void ready() {
        coordinator->receive(Json{{"type", "ready"}});
        // Drops the surface and state scripts that ready causes, so a test sees only what it
        // triggers itself.
        page->scripts.clear();
    }

    TempDir temp;
    std::shared_ptr<ManualQuibClock> clock;
    // Members are destroyed in reverse order, so the model outlives the coordinator, which holds a
    // raw pointer to it.
    std::unique_ptr<ConnectorQuibModel> model;
    QUuid window = QUuid::createUuid();
    std::unique_ptr<ConnectorQuibPetCoordinator> coordinator;
    std::unique_ptr<FakePetPage> page;

    std::vector<bool> interactions;
    int dragStarts = 0;
    std::vector<std::tuple<std::string, double, std::string>> flights;
    std::vector<Json> balloons;
};

}  // namespace vessik::test
