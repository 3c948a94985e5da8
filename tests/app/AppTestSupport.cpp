/*
 * Gives widget tests one application object over a throwaway configuration, a wait that keeps the
 * event loop turning, and an installation session that does no work.
 */
#include "AppTestSupport.h"

#include <cstdlib>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include "support/TempDir.h"
#include "support/WebEngineTestSetting.h"

namespace vessik::test {

void ensureWidgetApplication() {
    if (QApplication::instance()) return;
    // Static, so that the folder outlives this call and serves the whole test process.
    static TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // The application's companion views run Qt WebEngine where a compositing manager runs.
    prepareWebEngine();
    // QApplication keeps a reference to argc and uses argv for its whole life, so both must
    // outlive this function.
    static int argc = 1;
    static char name[] = "app-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds succeeds without turning
    // the loop at all.
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The short sleep keeps the loop from spinning when no events are pending.
        QThread::msleep(2);
    }
    return true;
}

namespace {

class InstalledCopy : public ConnectorInstallationSession {
public:
    InstalledCopy() : ConnectorInstallationSession(Environment{}) {}
    QCoro::Task<std::optional<std::string>> prepare() override { co_return std::nullopt; }
    QCoro::Task<> cleanPreviousApplications(SupervisedRuntime&) override { co_return; }
};

}  // namespace

std::unique_ptr<ConnectorInstallationSession> installedCopySession() { return std::make_unique<InstalledCopy>(); }

}  // namespace vessik::test
