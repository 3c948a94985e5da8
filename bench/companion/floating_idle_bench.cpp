// A host process as the application holds the companion: a widget application with the
// companion model; with "shown" also the floating controller, its panel on screen (the model
// granted the display) and its 0.1 s timer. With a RENDERER_DIRECTORY the panel holds the web
// companion with that folder's page, as the application's does, and "ready" waits for the page;
// without one a plain widget stands in for it. Idles until killed; the runner measures it. With
// SCREENSHOT set, SIGUSR1 saves a picture of the panel there.
//   floating_idle_bench shown|none STATE_DIRECTORY [RENDERER_DIRECTORY]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

#include <QApplication>
#include <QElapsedTimer>
#include <QScreen>
#include <QSocketNotifier>

#include <qcoro/qcorotimer.h>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/ConnectorQuibPet.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "platform/defaults/UserDefaults.h"

namespace {

// The session as an active desktop: the application counts as active, nothing else happens.
class ActiveDesktop : public vessik::QuibSystemEvents {
public:
    bool applicationActive() const override { return true; }
};

// The model polls once, when the panel activates it (and fails: the state folder has no runtime),
// then waits for good: the display right the bench grants stays, as a runtime's renewals keep it.
class StandingClock : public vessik::ConnectorQuibClock {
public:
    QCoro::Task<> sleep(std::chrono::milliseconds) const override {
        auto sleeping = QCoro::sleepFor(std::chrono::hours(24 * 365));
        co_await sleeping;
    }
};

int screenshotPipe[2] = {-1, -1};

void askForScreenshot(int) {
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(screenshotPipe[1], &byte, 1);
}

// SIGUSR1 saves a picture of the panel and its surroundings to SCREENSHOT, outside the measured time.
void screenshotOnSignal(const QString& path, QWidget* panel) {
    if (path.isEmpty() || ::pipe2(screenshotPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(screenshotPipe[0], QSocketNotifier::Read, panel);
    QObject::connect(notifier, &QSocketNotifier::activated, panel, [path, panel] {
        char byte;
        while (::read(screenshotPipe[0], &byte, 1) == 1) {}
        const QRect frame = panel->frameGeometry().adjusted(-40, -40, 40, 40);
        const bool saved = QGuiApplication::primaryScreen()
                               ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                               .save(path);
        std::fprintf(stderr, "floating_idle_bench: screenshot %s (panel %s)\n", saved ? "saved" : "failed",
                     panel->isVisible() ? "shown" : "hidden");
    });
    std::signal(SIGUSR1, askForScreenshot);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (std::strcmp(argv[1], "shown") != 0 && std::strcmp(argv[1], "none") != 0)) {
        std::fprintf(stderr, "usage: floating_idle_bench shown|none STATE_DIRECTORY [RENDERER_DIRECTORY]\n");
        return 64;
    }
    const std::optional<QString> renderer = argc == 4 ? std::optional(QString::fromLocal8Bit(argv[3])) : std::nullopt;
    if (renderer) QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    vessik::ConnectorQuibModel model(argv[2], std::make_shared<StandingClock>());
    vessik::UserDefaults defaults(std::string(argv[2]) + "/defaults.json");
    std::unique_ptr<vessik::ConnectorQuibFloatingController> controller;
    if (std::strcmp(argv[1], "shown") == 0) {
        vessik::ConnectorQuibFloatingController::Surroundings surroundings;
        surroundings.defaults = &defaults;
        surroundings.events = std::make_unique<ActiveDesktop>();
        surroundings.makePet = [renderer](vessik::ConnectorQuibModel* quib, QUuid window, QWidget* parent) -> QWidget* {
            if (!renderer) return new QWidget(parent);
            return new vessik::ConnectorQuibPet(quib, window, vessik::ConnectorQuibPresentation::personal, renderer,
                                                parent);
        };
        controller = std::make_unique<vessik::ConnectorQuibFloatingController>(&model, true, std::move(surroundings));
        controller->start();
        model.publishCompanion("quib_bench", vessik::json::Json{{"stage", "quib"}, {"satiety", 5}});
        model.setLease(vessik::json::Json{{"endpointId", "qep_bench"}, {"epoch", 1}, {"validForMs", 10'000}},
                       std::chrono::steady_clock::now() + std::chrono::hours(24));
        controller->updateVisibility();
        if (!controller->panel() || !controller->panel()->isVisible()) {
            std::fprintf(stderr, "floating_idle_bench: the panel is not shown (no compositor?)\n");
            return 69;
        }
        screenshotOnSignal(qEnvironmentVariable("SCREENSHOT"), controller->panel());
        if (renderer) {
            auto* pet = controller->panel()->findChild<vessik::ConnectorQuibPet*>();
            QElapsedTimer waited;
            waited.start();
            while (pet && !pet->coordinator()->ready() && waited.elapsed() < 30'000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            if (!pet || !pet->webView() || !pet->coordinator()->ready()) {
                std::fprintf(stderr, "floating_idle_bench: the companion page did not come up\n");
                return 69;
            }
        }
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
