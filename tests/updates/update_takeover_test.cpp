// A self-update the way a user meets it, with the real assembled application: a running
// installed copy finds a newer signed release in a local release folder, downloads and verifies
// it, and the user presses "安装更新". The copy started from the package installs itself in place,
// ends the older copy politely, hands over to the installed copy, and that copy serves and finds
// the running runtime again. The button is pressed through the desktop's accessibility bus, as
// an assistive tool would.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>

#include <gtest/gtest.h>

#include "app/IsolatedDesktop.h"
#include "UpdatePackages.h"
#include "app/AppTestSupport.h"
#include "common/StrictJson.h"
#include "platform/codesign/SignedBundles.h"
#include "platform/proc/ProcFs.h"
#include "support/TempDir.h"
#include "updates/BundleCopy.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kExecutable = "/Contents/MacOS/Vessik Connector";
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
// The state bit of a widget that is shown (it may still be scrolled out of view).
constexpr uint32_t kVisible = 1u << 30;

// The desktop's accessibility bus is its session bus itself: the toolkit asks "org.a11y.Bus" for
// the address and "org.a11y.Status" whether assistive tools are on.
class AccessibilityBus : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")

public:
    AccessibilityBus(QObject* parent, QString address) : QDBusAbstractAdaptor(parent), m_address(std::move(address)) {}

public slots:
    QString GetAddress() { return m_address; }

private:
    QString m_address;
};

class AccessibilityStatus : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Status")
    Q_PROPERTY(bool IsEnabled READ enabled)
    Q_PROPERTY(bool ScreenReaderEnabled READ enabled)

public:
    explicit AccessibilityStatus(QObject* parent) : QDBusAbstractAdaptor(parent) {}
    bool enabled() const { return true; }
};

struct Node {
    QString service, path;
};

std::vector<Node> childrenOf(QDBusConnection& bus, const Node& node) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, QStringLiteral("GetChildren")),
                 QDBus::Block, 5000);
    std::vector<Node> children;
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return children;
    const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        QString service;
        QDBusObjectPath path;
        list.beginStructure();
        list >> service >> path;
        list.endStructure();
        children.push_back({node.service, path.path()});
    }
    list.endArray();
    return children;
}

QString nameOf(QDBusConnection& bus, const Node& node) {
    QDBusMessage get = QDBusMessage::createMethodCall(
        node.service, node.path, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << kAccessible << QStringLiteral("Name");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    return reply.arguments().at(0).value<QDBusVariant>().variant().toString();
}

bool visible(QDBusConnection& bus, const Node& node) {
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(node.service, node.path, kAccessible, QStringLiteral("GetState")),
                 QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    const QDBusArgument words = reply.arguments().at(0).value<QDBusArgument>();
    std::vector<uint32_t> state;
    words.beginArray();
    while (!words.atEnd()) {
        uint32_t word = 0;
        words >> word;
        state.push_back(word);
    }
    words.endArray();
    return !state.empty() && (state[0] & kVisible) != 0;
}

// Walks the shown elements in the windows of the process whose pid in the desktop is `inner`
// until `visit` returns true; returns that element.
std::optional<Node> walkShown(QDBusConnection& bus, const std::string& inner,
                              const std::function<bool(const Node&, const QString&)>& visit) {
    if (inner.empty()) return std::nullopt;
    const QStringList services = bus.interface()->registeredServiceNames().value();
    for (const QString& service : services) {
        if (!service.startsWith(':')) continue;
        if (std::to_string(bus.interface()->servicePid(service).value()) != inner) continue;
        std::vector<Node> pending{{service, QStringLiteral("/org/a11y/atspi/accessible/root")}};
        for (int visited = 0; !pending.empty() && visited < 3000; ++visited) {
            const Node node = pending.back();
            pending.pop_back();
            if (!visible(bus, node)) continue;
            if (visit(node, nameOf(bus, node))) return node;
            for (auto& child : childrenOf(bus, node)) pending.push_back(std::move(child));
        }
    }
    return std::nullopt;
}

std::optional<Node> findShown(QDBusConnection& bus, const std::string& inner, const QStringList& names) {
    return walkShown(bus, inner, [&](const Node&, const QString& name) { return names.contains(name); });
}

// What the process shows, for a failure message.
std::string shownTexts(QDBusConnection& bus, const std::string& inner) {
    QStringList texts;
    walkShown(bus, inner, [&](const Node&, const QString& name) {
        if (!name.isEmpty()) texts << name;
        return false;
    });
    return texts.join(QStringLiteral(" | ")).toStdString();
}

bool press(QDBusConnection& bus, const Node& button) {
    QDBusMessage call = QDBusMessage::createMethodCall(
        button.service, button.path, QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("DoAction"));
    call << 0;
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    return reply.type() == QDBusMessage::ReplyMessage;
}

// Whether the process has a file open whose path ends so; seen from outside the desktop's mount
// namespace, the front of the path may differ.
bool holdsOpen(pid_t pid, const std::string& ending) {
    std::error_code error;
    for (fs::directory_iterator item("/proc/" + std::to_string(pid) + "/fd", error), end; !error && item != end;
         item.increment(error)) {
        std::error_code unreadable;
        if (fs::read_symlink(item->path(), unreadable).string().ends_with(ending)) return true;
    }
    return false;
}

class UpdateTakeover : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
        if (::getuid() != 0) GTEST_SKIP() << "the isolated desktop needs a PID namespace (root)";
        if (!fs::exists(kBundle + kExecutable)) GTEST_SKIP() << "the assembled bundle is missing";
        test::ensureWidgetApplication();
        m_desktop = std::make_unique<test::IsolatedDesktop>();
        ASSERT_TRUE(m_desktop->ready());
        fs::create_directories(home() + "/run");
        fs::permissions(home() + "/run", fs::perms::owner_all);

        m_bus = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(m_desktop->bus()), QStringLiteral("isolated-desktop")));
        ASSERT_TRUE(m_bus->isConnected());
        new AccessibilityBus(&m_accessibility, QString::fromStdString(m_desktop->bus()));
        new AccessibilityStatus(&m_accessibility);
        ASSERT_TRUE(
            m_bus->registerObject(QStringLiteral("/org/a11y/bus"), &m_accessibility, QDBusConnection::ExportAdaptors));
        ASSERT_TRUE(m_bus->registerService(QStringLiteral("org.a11y.Bus")));

        // The user's installed copy is the built bundle; the release is the same application
        // one build later, signed by the maker as a release is.
        m_older = ConnectorInstallation::identity(kBundle).build;
        fs::create_directories(home() + "/Applications");
        copyBundle(kBundle, installed());
        const std::string newer = m_dir.file("release/Vessik Connector.app");
        fs::create_directories(fs::path(newer).parent_path());
        copyBundle(kBundle, newer);
        const std::string plist = newer + "/Contents/Info.plist";
        std::string text = test::readFile(plist);
        const std::string from = "<string>" + std::to_string(m_older) + "</string>";
        ASSERT_NE(text.find(from), std::string::npos);
        text.replace(text.find(from), from.size(), "<string>" + std::to_string(m_older + 1) + "</string>");
        std::ofstream(plist, std::ios::trunc) << text;
        test::sealWith(newer, test::productTeam());
        m_newer = ConnectorInstallation::identity(newer);
        ASSERT_EQ(m_newer.build, m_older + 1);

        fs::create_directories(releases());
        const std::string file = "connector-" + std::to_string(m_newer.build) + ".tar";
        test::tarFolder(newer, "Vessik Connector.app", releases() + "/" + file);
        const json::Json index = {{"releases",
                                   {{{"build", m_newer.build},
                                     {"version", "9.9.9"},
                                     {"file", file},
                                     {"sha256", test::sha256File(releases() + "/" + file)},
                                     {"bytes", fs::file_size(releases() + "/" + file)},
                                     {"notes", {{"zh", "新版本"}, {"en", "New version"}}}}}}};
        std::ofstream(releases() + "/releases.json") << json::dump(index);
    }

    void TearDown() override {
        if (m_bus) {
            m_bus->unregisterService(QStringLiteral("org.a11y.Bus"));
            m_bus->unregisterObject(QStringLiteral("/org/a11y/bus"));
            m_bus.reset();
            QDBusConnection::disconnectFromBus(QStringLiteral("isolated-desktop"));
        }
    }

    std::string home() const { return m_dir.file("home"); }
    std::string releases() const { return m_dir.file("releases"); }
    std::string installed() const { return home() + "/Applications/Vessik Connector.app"; }
    std::string state() const { return home() + "/.vessik"; }

    // Waits while the test keeps answering on the desktop's bus (every copy that starts asks
    // whether assistive tools are on, and waits for the answer) and reads what the older copy
    // logs, so that a full pipe never holds it up.
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        if (!m_olderCopy || m_olderCopy->exited()) return test::waitFor(done, limit);
        return m_olderCopy->runUntil(
            [&] {
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                return done();
            },
            limit);
    }

    // Waits for the copy to end; its exit status.
    std::optional<int> endOf(test::SpawnedProcess& copy, std::chrono::milliseconds limit) {
        if (!waitFor([&] { return copy.poll(); }, limit)) return std::nullopt;
        return copy.waitExit(5s);
    }

    // The installed older copy, serving with its runtime running.
    std::unique_ptr<test::SpawnedProcess> startOlderCopy() {
        auto copy = m_desktop->start(installed() + kExecutable, home(), true, {"VESSIK_UPDATE_RELEASES=" + releases()});
        m_olderCopy = copy.get();
        std::vector<pid_t> copies;
        EXPECT_TRUE(waitFor([&] { return (copies = m_desktop->running(installed() + kExecutable)).size() == 1; }, 30s))
            << copy->err();
        if (copies.size() == 1) m_olderPid = copies.front();
        EXPECT_TRUE(waitFor([&] { return test::interfaceLockHeld(home()); }, 30s)) << copy->err();
        EXPECT_TRUE(waitFor([&] { return (m_runtime = test::runtimeOf(home())).has_value(); }, 90s))
            << "no runtime status; the older copy logged:\n"
            << copy->err();
        return copy;
    }

    // Waits for the downloaded and verified release to be offered, then presses "安装更新".
    void pressInstall() {
        std::optional<Node> button;
        ASSERT_TRUE(waitFor(
            [&] {
                button = findShown(*m_bus, test::innerPid(m_olderPid),
                                   {QStringLiteral("安装更新"), QStringLiteral("Install Update")});
                return button.has_value();
            },
            90s))
            << "the update card never offered the install";
        ASSERT_TRUE(press(*m_bus, *button));
    }

    // Processes of the desktop that run a copy extracted from a package.
    std::vector<pid_t> extractedCopies() const {
        std::vector<pid_t> found;
        const std::string root = state() + "/connector-installer-v1";
        if (!fs::exists(root)) return found;
        for (const auto& item : fs::directory_iterator(root)) {
            const auto pids = m_desktop->running(item.path().string() + "/Vessik Connector.app" + kExecutable);
            found.insert(found.end(), pids.begin(), pids.end());
        }
        return found;
    }

    // What each copy extracted from a package shows, for a failure message.
    std::string extractedTexts() {
        std::string texts;
        for (const pid_t pid : extractedCopies()) texts += shownTexts(*m_bus, test::innerPid(pid)) + "\n";
        return texts;
    }

    std::vector<std::string> downloadedPackages() const {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(state() + "/connector-updates-v1"))
            if (item.path().extension() == ".pkg") found.push_back(item.path());
        return found;
    }

    std::vector<std::string> stagingFolders() const {
        std::vector<std::string> found;
        for (const auto& item : fs::directory_iterator(home() + "/Applications"))
            if (item.path().filename().string().starts_with(ConnectorInstallation::kStagingPrefix))
                found.push_back(item.path());
        return found;
    }

    // The newer build is the installed copy, exactly one copy runs and serves from it, the
    // runtime serves on, and the displaced copy is kept.
    void expectTakenOver() {
        std::vector<pid_t> copies;
        ASSERT_TRUE(test::waitFor(
            [&] {
                copies = m_desktop->running(installed() + kExecutable);
                return copies.size() == 1 && copies.front() != m_olderPid && extractedCopies().empty();
            },
            60s))
            << "copies running from the installed folder: " << copies.size() << "; the desktop runs:\n"
            << m_desktop->processes() << "an extracted copy shows: " << extractedTexts();
        EXPECT_EQ(ConnectorInstallation::identity(installed()), m_newer);
        EXPECT_TRUE(test::waitFor([&] { return test::interfaceLockHeld(home()); }, 30s));
        EXPECT_TRUE(test::waitFor([&] { return test::showsWindow(copies.front()); }, 30s));
        // Both builds ship the same runtime: the one that runs serves on, now from the displaced
        // copy's folder, and the serving copy finds it again and says so.
        EXPECT_TRUE(m_desktop->holdsInnerPid(std::to_string(*m_runtime)));
        EXPECT_EQ(test::runtimeOf(home()), m_runtime);
        EXPECT_TRUE(test::waitFor(
            [&] {
                return findShown(
                           *m_bus, test::innerPid(copies.front()),
                           {QStringLiteral("检测到旧后台仍占用更新前的运行目录。已记录诊断，请导出日志提交给开发者。"),
                            QStringLiteral("The old background service still uses the runtime folder from before "
                                           "the update. A diagnostic was recorded; export the log and send it to "
                                           "the developers.")})
                    .has_value();
            },
            60s))
            << "the serving copy shows: " << shownTexts(*m_bus, test::innerPid(copies.front()));

        // Installed, the newer build removes the package it came from when it starts.
        EXPECT_TRUE(test::waitFor([&] { return downloadedPackages().empty(); }, 30s))
            << downloadedPackages().size() << " packages left";

        // The displaced older copy is kept whole, beside the installed one or, once the cleanup
        // has run, in the Trash.
        std::vector<std::string> displaced;
        for (const auto& folder : stagingFolders())
            if (fs::exists(folder + "/" + ConnectorInstallation::kStagedName))
                displaced.push_back(folder + "/" + ConnectorInstallation::kStagedName);
        const std::string trashed = home() + "/.local/share/Trash/files/" + ConnectorInstallation::kStagedName;
        if (fs::exists(trashed)) displaced.push_back(trashed);
        ASSERT_EQ(displaced.size(), 1u);
        EXPECT_EQ(ConnectorInstallation::identity(displaced.front()).build, m_older);
    }

    test::TempDir m_dir;
    std::unique_ptr<test::IsolatedDesktop> m_desktop;
    std::unique_ptr<QDBusConnection> m_bus;
    QObject m_accessibility;
    int64_t m_older = 0;
    ConnectorInstallation::Identity m_newer;
    pid_t m_olderPid = -1;
    test::SpawnedProcess* m_olderCopy = nullptr;  // while the test holds it
    std::optional<pid_t> m_runtime;
};

TEST_F(UpdateTakeover, theNewerBuildInstallsItselfEndsTheOlderCopyPolitelyAndServesTheRunningRuntime) {
    auto older = startOlderCopy();
    ASSERT_GT(m_olderPid, 0);
    pressInstall();

    const std::string started = "started the update's copy of build " + std::to_string(m_newer.build);
    EXPECT_TRUE(older->runUntil(
        [&] {
            QCoreApplication::processEvents();
            return older->err().find(started) != std::string::npos;
        },
        60s))
        << older->err();
    // Asked to quit, the older copy ends by its orderly quit (a forced end would be a signal).
    EXPECT_EQ(endOf(*older, 60s), 0) << older->err();
    expectTakenOver();

    // The session's lock files stay private regular files of the user.
    for (const char* name : {"install.lock", "interface.lock"}) {
        struct stat status {};
        ASSERT_EQ(::lstat((home() + "/.local/share/Vessik Connector/" + name).c_str(), &status), 0) << name;
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_mode & 077, 0u) << name;
    }
}

TEST_F(UpdateTakeover, aSigtermToTheOlderCopyDuringTheTakeoverChangesNothing) {
    auto older = startOlderCopy();
    ASSERT_GT(m_olderPid, 0);
    pressInstall();
    // The user ends the older copy while the copy from the package starts.
    ASSERT_TRUE(waitFor([&] { return !extractedCopies().empty() || older->poll(); }, 60s));
    if (!older->poll()) ::kill(m_olderPid, SIGTERM);
    EXPECT_EQ(endOf(*older, 60s), 0) << older->err();
    expectTakenOver();
    if (HasFailure()) std::cerr << "the older copy's log:\n" << older->err();
}

TEST_F(UpdateTakeover, anOlderCopyBusyCheckingALargeCopyInTheBackgroundStillEndsPolitely) {
    // A copy of the application in Downloads whose resources hold a terabyte of zeros (a sparse
    // file on the desktop's own tmpfs: no disk, no memory): checking it before the cleanup keeps
    // the older copy busy for many minutes.
    const std::string large = home() + "/Downloads/Vessik Connector 2.app";
    fs::create_directories(home() + "/Downloads");
    copyBundle(kBundle, large);
    const std::string resources = large + "/Contents/Resources/large";
    fs::create_directories(resources);
    fs::permissions(resources, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    ASSERT_EQ(m_desktop->run({"/usr/bin/mount", "-t", "tmpfs", "-o", "mode=0755,size=1m", "tmpfs", resources}), 0);
    const std::string zeros = resources + "/zeros";
    ASSERT_EQ(m_desktop->run({"/usr/bin/truncate", "-s", "1T", zeros}), 0);

    auto older = startOlderCopy();
    ASSERT_GT(m_olderPid, 0);
    ASSERT_TRUE(
        waitFor([&] { return holdsOpen(m_olderPid, "/Vessik Connector 2.app/Contents/Resources/large/zeros"); }, 120s))
        << "the older copy never checked the large copy";
    pressInstall();

    // Asked to quit while it checks, it ends by its orderly quit within the newer copy's polite
    // wait, not by the force that follows it.
    EXPECT_EQ(endOf(*older, 60s), 0) << older->err();
    expectTakenOver();
}

TEST_F(UpdateTakeover, aReadOnlyApplicationsFolderFailsTheInstallClearlyAndLosesNothing) {
    auto older = startOlderCopy();
    ASSERT_GT(m_olderPid, 0);
    const auto before = ConnectorInstallation::identity(installed());
    const std::string applications = home() + "/Applications";
    ASSERT_EQ(m_desktop->run({"/usr/bin/mount", "--bind", "-o", "ro", applications, applications}), 0);
    pressInstall();

    // The copy from the package ends the older copy, cannot install and says so in its window.
    EXPECT_EQ(endOf(*older, 60s), 0) << older->err();
    std::vector<pid_t> extracted;
    ASSERT_TRUE(test::waitFor([&] { return (extracted = extractedCopies()).size() == 1; }, 30s)) << m_desktop->processes();
    EXPECT_TRUE(test::waitFor(
        [&] {
            return findShown(
                       *m_bus, test::innerPid(extracted.front()),
                       {QStringLiteral("应用更新尚未完成，未启动另一套后台。"),
                        QStringLiteral("The app update has not finished; no second background service was started.")})
                .has_value();
        },
        60s))
        << "the copy shows: " << shownTexts(*m_bus, test::innerPid(extracted.front()));

    // The installed copy is as it was, no staging folder is left, the runtime runs on.
    EXPECT_EQ(ConnectorInstallation::identity(installed()), before);
    EXPECT_TRUE(stagingFolders().empty());
    EXPECT_TRUE(m_desktop->running(installed() + kExecutable).empty());
    EXPECT_TRUE(m_desktop->holdsInnerPid(std::to_string(*m_runtime)));
    EXPECT_EQ(test::runtimeOf(home()), m_runtime);
}

}  // namespace
}  // namespace vessik

#include "update_takeover_test.moc"
