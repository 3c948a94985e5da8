// A host process as the application holds the companion: a widget application with the
// companion model; with "shown" also the floating controller, its panel on screen (the model
// granted the display) and its 0.1 s timer. With a RENDERER_DIRECTORY the panel holds the web
// companion with that folder's page, as the application's does, and "ready" waits for the page;
// without one a plain widget stands in for it. Idles until killed; the runner measures it.
// SIGUSR2 prints one line of counts so far: "counts MS EVENTS TIMERS FRAMES POSTS CALLS" (the
// milliseconds since start, the events and timer events the main thread delivered, then the
// page's drawings, its messages to the host and the host's calls into it; -1 without a page).
// With SCREENSHOT set, SIGUSR1 saves a picture of the panel there.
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
#include <QWebEnginePage>

#include <qcoro/qcorotimer.h>

#include "companion/ConnectorQuibFloatingController.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPanel.h"
#include "companion/ConnectorQuibPet.h"
#include "companion/ConnectorQuibPetCoordinator.h"
#include "companion/QuibTransparentWebView.h"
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
    QCoro::Task<> sleep(std::chrono::milliseconds, const QObject&) const override {
        auto sleeping = QCoro::sleepFor(std::chrono::hours(24 * 365));
        co_await sleeping;
    }
};

// Counts every event the main thread delivers, the same way in both modes.
class EventCount : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        ++events;
        if (event->type() == QEvent::Timer) ++timers;
        return QObject::eventFilter(watched, event);
    }
    long long events = 0;
    long long timers = 0;
};

// Counters put into the page from outside: each drawing clears the canvas once; the page posts
// through the message handler; the host calls the functions of window.vessik3D.
constexpr const char* kPageCounters = R"JS(
(function () {
  if (window.benchCounts) return;
  var counts = { frames: 0, posts: 0, calls: 0 };
  var clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function () { counts.frames++; return clear.apply(this, arguments); };
  var handler = window.webkit.messageHandlers.vessik, post = handler.postMessage;
  handler.postMessage = function (body) { counts.posts++; return post.call(handler, body); };
  Object.keys(window.vessik3D).forEach(function (name) {
    var f = window.vessik3D[name];
    window.vessik3D[name] = function () { counts.calls++; return f.apply(this, arguments); };
  });
  window.benchCounts = function () { return [counts.frames, counts.posts, counts.calls].join(" "); };
})();
)JS";

int signalPipe[2] = {-1, -1};

void forwardSignal(int number) {
    const char byte = number == SIGUSR1 ? 'S' : 'C';
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGUSR1 saves a picture of the panel and its surroundings to SCREENSHOT, outside the measured
// time; SIGUSR2 prints the counts.
void answerSignals(const QString& screenshot, QWidget* panel, QWebEnginePage* page, const EventCount* count,
                   const QElapsedTimer* clock) {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [=] {
        char byte;
        while (::read(signalPipe[0], &byte, 1) == 1) {
            if (byte == 'C') {
                const qint64 at = clock->elapsed();
                const long long events = count->events, timers = count->timers;
                const auto print = [=](const QString& pageCounts) {
                    std::printf("counts %lld %lld %lld %s\n", static_cast<long long>(at), events, timers,
                                qPrintable(pageCounts));
                    std::fflush(stdout);
                };
                if (!page) {
                    print(QStringLiteral("-1 -1 -1"));
                    continue;
                }
                page->runJavaScript(QStringLiteral("window.benchCounts ? window.benchCounts() : '-1 -1 -1'"),
                                    [print](const QVariant& answer) { print(answer.toString()); });
                continue;
            }
            if (screenshot.isEmpty() || !panel) continue;
            const QRect frame = panel->frameGeometry().adjusted(-40, -40, 40, 40);
            const bool saved = QGuiApplication::primaryScreen()
                                   ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                                   .save(screenshot);
            std::fprintf(stderr, "floating_idle_bench: screenshot %s (panel %s)\n", saved ? "saved" : "failed",
                         panel->isVisible() ? "shown" : "hidden");
        }
    });
    std::signal(SIGUSR1, forwardSignal);
    std::signal(SIGUSR2, forwardSignal);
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
    QElapsedTimer clock;
    clock.start();
    EventCount count;
    app.installEventFilter(&count);
    QWidget* panel = nullptr;
    QWebEnginePage* page = nullptr;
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
        panel = controller->panel();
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
            page = pet->webView()->page();
            page->runJavaScript(QString::fromUtf8(kPageCounters));
        }
    }
    answerSignals(qEnvironmentVariable("SCREENSHOT"), panel, page, &count, &clock);
    std::printf("ready\n");
    std::fflush(stdout);
    return app.exec();
}
