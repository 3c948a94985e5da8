// One run of a long list published into its real sheet, offscreen: the recovery sheet over a TLS
// server paging N requests, or the marketplace sheet over a fake script with S servers and I
// installed services. Prints one line: the longest gap between two 10 ms ticks and the longest
// wait of an event posted at each tick (both from the sheet's opening until the lists are shown),
// the growth of VmRSS over the same span, and for the marketplace the slowest tab switch.
//   list_publish_bench recovery N
//   list_publish_bench marketplace S I
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QTabBar>
#include <QTimer>

#include "RecoveryFixture.h"
#include "localization/UICatalogTranslator.h"
#include "marketplace/ConnectorMarketplaceView.h"
#include "marketplace/FakeMarketplace.h"
#include "recovery/ConnectorArchiveRecoveryView.h"
#include "support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using vessik::test::RecoveryRuntime;

long rssKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

// The 10 ms tick and the event it posts; both record the longest the loop kept them waiting.
class Probe : public QObject {
public:
    Probe() {
        m_timer.setInterval(10);
        m_timer.setTimerType(Qt::PreciseTimer);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_lastTick >= 0) m_longestGap = std::max(m_longestGap, now - m_lastTick);
            m_lastTick = now;
            QCoreApplication::postEvent(this, new Stamped(now));
        });
    }
    void start() {
        m_clock.start();
        m_lastTick = -1;
        m_longestGap = m_longestWait = 0;
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double longestGapMs() const { return m_longestGap / 1e6; }
    double longestWaitMs() const { return m_longestWait / 1e6; }

protected:
    void customEvent(QEvent* event) override {
        const qint64 posted = static_cast<Stamped*>(event)->at;
        m_longestWait = std::max(m_longestWait, m_clock.nsecsElapsed() - posted);
    }

private:
    struct Stamped : QEvent {
        explicit Stamped(qint64 time) : QEvent(QEvent::User), at(time) {}
        qint64 at;
    };
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_lastTick = -1;
    qint64 m_longestGap = 0;
    qint64 m_longestWait = 0;
};

// Runs the event loop itself (no sleeping between turns) until `done` or `limit`.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QEventLoop loop;
    QTimer check;
    check.setInterval(5);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    check.start();
    if (!done()) loop.exec();
    return done();
}

void settle(std::chrono::milliseconds span) {
    spinUntil([] { return false; }, span);
}

int recovery(int count) {
    RecoveryRuntime runtime;
    std::vector<nlohmann::json> requests;
    for (int i = 0; i < count; ++i) requests.push_back(RecoveryRuntime::request("op" + std::to_string(i), "482913"));
    runtime.serve(requests, {RecoveryRuntime::archive("a1"), RecoveryRuntime::archive("a2")}, 500);
    settle(100ms);
    Probe probe;
    const long before = rssKb();
    QElapsedTimer total;
    total.start();
    probe.start();
    auto sheet = std::make_unique<vessik::ConnectorArchiveRecoveryView>(&runtime.model(), runtime.status());
    sheet->show();
    const bool loaded = spinUntil(
        [&] { return runtime.model().requests().size() == std::size_t(count) && !runtime.model().busy(); }, 180s);
    const double loadMs = total.nsecsElapsed() / 1e6;
    settle(500ms);
    probe.stop();
    const long after = rssKb();
    std::printf("recovery n=%d loaded=%d load_ms=%.0f gap_ms=%.1f wait_ms=%.1f rss_growth_mb=%.1f\n", count, loaded,
                loadMs, probe.longestGapMs(), probe.longestWaitMs(), (after - before) / 1024.0);
    return loaded ? 0 : 1;
}

std::string servers(int count) {
    std::string text = R"({"servers":[)";
    for (int i = 0; i < count; ++i) {
        const std::string id = "server" + std::to_string(i);
        if (i) text += ',';
        text += R"({"id":")" + id + R"(","name":")" + id + R"(-name","title":"Title )" + id +
                R"(","version":"1.0","description":"About )" + id +
                R"(","recordDigest":"h","choices":[{"kind":"npm","index":0,"label":"l","supported":true}]})";
    }
    return text + R"(],"nextCursor":"next"})";
}

std::string installations(int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        if (i) text += ',';
        text += R"({"id":"i)" + std::to_string(i) + R"(","title":"Service )" + std::to_string(i) +
                R"(","version":"2","name":"n","enabled":)" + (i % 2 ? "true" : "false") +
                R"(,"status":"installed","fields":[]})";
    }
    return text + "]";
}

int marketplace(int serverCount, int installedCount) {
    vessik::test::FakeMarketplace fake;
    std::ofstream(fake.runtime() + "/catalogue.json") << R"({"ok":true,"value":)" + servers(serverCount) + "}";
    std::ofstream(fake.runtime() + "/list.json") << R"({"ok":true,"value":)" + installations(installedCount) + "}";
    fake.answers({{"list", "cat \"$(dirname \"$0\")/../list.json\""},
                  {"catalogue", "cat \"$(dirname \"$0\")/../catalogue.json\""}});
    vessik::test::TempDir state;
    vessik::ConnectorMarketplaceModel model{
        state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 60s}};
    settle(100ms);
    Probe probe;
    const long before = rssKb();
    QElapsedTimer total;
    total.start();
    probe.start();
    auto sheet = std::make_unique<vessik::ConnectorMarketplaceView>(&model, 0);
    sheet->show();
    const bool loaded = spinUntil(
        [&] {
            return fake.runs() >= 2 && !model.busy() && model.entries().size() == std::size_t(serverCount) &&
                   model.installations().size() == std::size_t(installedCount);
        },
        180s);
    const double loadMs = total.nsecsElapsed() / 1e6;
    settle(500ms);
    probe.stop();
    const long after = rssKb();

    // Each switch: the click's handling, the layout and building it posts, and one paint.
    auto* tabs = sheet->findChild<QTabBar*>("mcp.tabs");
    double slowest = 0;
    for (int i = 0; i < 6; ++i) {
        QElapsedTimer switching;
        switching.start();
        tabs->setCurrentIndex(1 - tabs->currentIndex());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        sheet->repaint();
        slowest = std::max(slowest, switching.nsecsElapsed() / 1e6);
        settle(100ms);
    }
    std::printf(
        "marketplace n=%d installed=%d loaded=%d load_ms=%.0f gap_ms=%.1f wait_ms=%.1f rss_growth_mb=%.1f "
        "tab_ms=%.1f\n",
        serverCount, installedCount, loaded, loadMs, probe.longestGapMs(), probe.longestWaitMs(),
        (after - before) / 1024.0, slowest);
    return loaded ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc < 3 || (mode != "recovery" && mode != "marketplace") || (mode == "marketplace" && argc < 4)) {
        std::fprintf(stderr, "usage: %s recovery N | marketplace SERVERS INSTALLED\n", argv[0]);
        return 2;
    }
    // The sheets' language choice is read from a configuration of this run's own.
    vessik::test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    vessik::UICatalogTranslator::install();
    return mode == "recovery" ? recovery(std::atoi(argv[2])) : marketplace(std::atoi(argv[2]), std::atoi(argv[3]));
}
