// The desktop session as the application uses it: the file manager asked over D-Bus without
// blocking the caller's thread, its folder opened when no file manager answers, and settings
// programs started only by absolute path.
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QTimer>

#include <gtest/gtest.h>

#include "platform/workspace/Workspace.h"
#include "support/TempDir.h"
#include "support/dbus/PrivateSessionBus.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// A file manager on a connection of its own, served by this thread's event loop: a caller that
// blocked this thread for its answer would never get one.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    QStringList shown;

public slots:
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "workspace-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

class WorkspaceReveal : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        // A bus of this test's own: a file manager that another test registers at the same time
        // must not answer here.
        m_bus = test::privateSessionBus("workspace");
        if (!m_bus.isConnected()) GTEST_SKIP() << "no bus daemon";
    }
    void TearDown() override { QDBusConnection::disconnectFromBus("workspace"); }

    Workspace workspace(std::chrono::milliseconds timeout = 3s) {
        Workspace::Environment env = Workspace::standardEnvironment();
        env.bus = m_bus;
        env.timeout = timeout;
        env.openFolder = [this](const QString& folder) {
            opened << folder;
            return true;
        };
        return Workspace(env);
    }

    QStringList opened;
    QDBusConnection m_bus{QString()};
};

TEST_F(WorkspaceReveal, asksTheFileManagerWithoutBlockingAndOpensNoFolder) {
    QDBusConnection service = test::privateSessionBus("file-manager");
    ASSERT_TRUE(service.isConnected());
    FakeFileManager manager;
    ASSERT_TRUE(service.registerObject("/org/freedesktop/FileManager1", &manager, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService("org.freedesktop.FileManager1"));

    const Workspace desktop = workspace();
    bool turned = false;
    QTimer::singleShot(0, [&] { turned = true; });
    QElapsedTimer clock;
    clock.start();
    const bool shown = QCoro::waitFor(desktop.revealFile("/var/tmp/diagnostic report.zip"));
    EXPECT_TRUE(shown);
    EXPECT_TRUE(turned);  // the event loop ran while the answer was awaited
    EXPECT_LT(clock.elapsed(), 2000);
    EXPECT_EQ(manager.shown, QStringList{"file:///var/tmp/diagnostic%20report.zip"});
    EXPECT_TRUE(opened.isEmpty());

    service.unregisterService("org.freedesktop.FileManager1");
    QDBusConnection::disconnectFromBus("file-manager");
}

TEST_F(WorkspaceReveal, opensTheFoldersWhenNoFileManagerAnswers) {
    const Workspace desktop = workspace(500ms);
    EXPECT_TRUE(QCoro::waitFor(desktop.revealFile("/var/tmp/reports/diagnostic.zip")));
    EXPECT_EQ(opened, QStringList{"/var/tmp/reports"});
}

TEST(WorkspaceSettings, startsTheFirstProgramThatExistsByItsAbsolutePath) {
    test::TempDir folder;
    const std::string present = folder.write("settings", "#!/bin/sh\nexit 0\n", 0755);
    const std::string notExecutable = folder.write("plain", "", 0644);
    // A bare name would be a PATH search: a program of that name on PATH is never started.
    const std::string onPath = folder.write("vessik-settings-on-path", "#!/bin/sh\nexit 0\n", 0755);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (folder.path() + ":" + oldPath).c_str(), 1);

    struct Case {
        std::vector<std::string> programs;
        std::vector<std::string> started;
    };
    for (const Case& c : std::vector<Case>{
             {{folder.file("missing"), notExecutable, present}, {present}},
             {{"vessik-settings-on-path"}, {}},
             {{}, {}},
         }) {
        std::vector<std::string> started;
        Workspace::Environment env = Workspace::standardEnvironment();
        env.settingsPrograms = c.programs;
        env.startProgram = [&](const std::string& program) {
            started.push_back(program);
            return true;
        };
        EXPECT_EQ(Workspace(env).openSettingsApplication(), !c.started.empty());
        EXPECT_EQ(started, c.started);
    }
    ::setenv("PATH", oldPath.c_str(), 1);
    (void)onPath;
}

TEST(WorkspaceSettings, theStandardProgramsAreAbsolutePaths) {
    for (const auto& program : Workspace::standardEnvironment().settingsPrograms)
        EXPECT_EQ(program.front(), '/') << program;
}

}  // namespace
}  // namespace vessik

#include "workspace_test.moc"
