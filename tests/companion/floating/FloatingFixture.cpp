/*
 * Builds a rig that runs the floating companion's controller against a model, a clock and desktop
 * fakes that the test steers. The constructor makes the application, defaults and model, routes
 * the model's page requests into `page`, then builds the controller. Unless told not to, it also
 * starts the controller, waits out the first poll, grants the display and ticks once. Tests then
 * move time with advance() and have visibility judged again with tick().
 */
#include "FloatingFixture.h"

#include <cstdlib>

#include "companion/ConnectorQuibPet.h"
#include "support/WebEngineTestSetting.h"

namespace vessik::test {

void ensureFloatingApplication() {
    if (QApplication::instance()) return;
    // Static, because the folder must last as long as the application that keeps its settings
    // there.
    static TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    prepareWebEngine();
    // QApplication keeps references to argc and argv, so these must outlive this function.
    static int argc = 1;
    static char name[] = "floating-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

FloatingRig::FloatingRig(bool inspection, bool start, bool onRealDesktop, std::optional<QString> petPage)
    : realDesktop(onRealDesktop), pageFolder(std::move(petPage)) {
    ensureFloatingApplication();
    defaults = std::make_unique<UserDefaults>(folder.file("defaults.json"));
    model = std::make_unique<ConnectorQuibModel>(folder.path(), clock);
    model->requestDesktopFlight = [this](const std::string& id, double dx, double dy, double ms) {
        page.flights.push_back({id, dx, dy, ms});
    };
    model->cancelDesktopFlight = [this](const std::string& id) { page.cancelledFlights.push_back(id); };
    model->configureDesktopBalloon = [this](const json::Json& config) { page.balloonConfigs.push_back(config); };
    model->cancelDesktopBalloon = [this] { ++page.balloonCancels; };
    makeController(inspection);
    if (!start) return;
    controller->start();
    // The first poll finds no runtime and hides; the display is granted after it.
    spinUntil([this] { return !model->busy(); });
    // Activating the panel's window drops any lease held before; the display is granted after.
    grantDisplay();
    tick();
}

FloatingRig::~FloatingRig() {
    // The model's slots write to `page`, which as a member would die before the model, so both go
    // here while the members still exist. The controller goes first because it holds a bare model
    // pointer.
    controller.reset();
    model.reset();
}

void FloatingRig::makeController(bool inspection) {
    ConnectorQuibFloatingController::Surroundings surroundings;
    surroundings.clock = clock;
    surroundings.defaults = defaults.get();
    auto fake = std::make_unique<FakeSystemEvents>();
    // The controller owns the fake, so `events` is valid until the next makeController() replaces
    // both.
    events = fake.get();
    surroundings.events = std::move(fake);
    if (!realDesktop) {
        surroundings.screens = [this] { return screens; };
        surroundings.compositing = [this] { return compositing; };
    }
    // Takes one lined-up value from the front per call; with none left it gives a fixed 0.5.
    surroundings.random = [this] {
        if (draws.empty()) return 0.5;
        double value = draws.front();
        draws.pop_front();
        return value;
    };
    // A plain widget stands for the pet unless a page is given: the web pet takes over the page
    // callbacks above.
    surroundings.makePet = [folder = pageFolder](ConnectorQuibModel* quib, QUuid window, QWidget* parent) -> QWidget* {
        if (!folder) return new QWidget(parent);
        return new ConnectorQuibPet(quib, window, ConnectorQuibPresentation::personal, folder, parent);
    };
    controller = std::make_unique<ConnectorQuibFloatingController>(model.get(), inspection, std::move(surroundings));
}

void FloatingRig::grantDisplay() {
    model->publishCompanion("quib_1", json::Json{{"stage", "quib"}, {"satiety", 5}});
    model->setLease(json::Json{{"endpointId", "qep_lease"}, {"epoch", 1}, {"validForMs", 10'000}},
                    clock->monotonic() + std::chrono::hours(10));
}

void FloatingRig::advance(std::chrono::milliseconds by) { clock->advance(by); }

}  // namespace vessik::test
