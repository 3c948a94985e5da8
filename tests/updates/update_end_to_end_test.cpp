// The updater end to end: the assembled bundle's solotoken, node and update script over a local
// release folder, the real installer layer, and a notification service of the test's own on
// the session bus. A newer signed package is found, downloaded, verified, announced once and
// opened; tampered, escaping and older packages are refused with nothing changed outside the
// state directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QMenu>
#include <QThread>

#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "app/ConnectorAppDelegate.h"
#include "UpdatePackages.h"
#include "common/StrictJson.h"
#include "localization/UILanguageChoice.h"
#include "platform/codesign/SignedBundles.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DockTile.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"
#include "updates/ConnectorUpdater.h"
#include "updates/UpdatePackageInstaller.h"

namespace vessik {
namespace {

namespace fs = std::filesystem;
// Drives a real updater against a release folder that each test fills, and checks what it reports,
// stores and announces. The fixture publishes a tar with its index, names the folder through
// VESSIK_UPDATE_RELEASES, and hands the updater shared defaults, a dock tile and a notification
// center aimed at a recording D-Bus service. A test publishes first, then starts or rechecks the
// updater, and settles it before reading phase and reason. Notifications travel over the bus apart
// from that work, so they are awaited separately. Updaters made within one test share the state
// directory and defaults, which is how restarts are imitated.
const std::string kResources = std::string(VESSIK_BUNDLE_DIR) + "/Contents/Resources";

// The desktop's notification service as far as the updater uses it.
class NotificationService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    // One entry stands for one accepted Notify call; a refused call leaves none, so the length of
    // the list counts deliveries.
    struct Shown {
        QString title, body;
        QStringList actions;
        uint replaces;
    };
    std::vector<Shown> shown;
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    bool refuse = false;

public slots:
    QStringList GetCapabilities() { return capabilities; }
    // Qt derives the D-Bus signature from these parameter types. They must stay susssasa{sv}i, as
    // clients of the desktop interface send it, or calls would no longer find this slot. The
    // unnamed ones are application name, icon, hints and timeout.
    uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
                const QStringList& actions, const QVariantMap&, int) {
        if (refuse) {
            // The error takes the place of the normal reply, so the 0 returned next never reaches
            // the caller.
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("no"));
            return 0;
        }
        shown.push_back({summary, body, actions, replaces});
        // Ids start at 11 for the first notification and are never 0, which the desktop protocol
        // does not allow as an id.
        return static_cast<uint>(shown.size()) + 10;
    }
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureWidgetApplication();
        // A skip here leaves SetUp with bus still null. The test body is not run but TearDown is,
        // hence the null check there.
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs a session bus";
        ASSERT_TRUE(fs::exists(kResources + "/AutoUpdate/connector-update.mjs"));
        // The service gets a named connection of its own, so it and the client on sessionBus() are
        // two separate peers and calls really cross the bus.
        bus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications")));
        ASSERT_TRUE(bus->registerObject("/org/freedesktop/Notifications", &service, QDBusConnection::ExportAllSlots));
        // The process id keeps test processes that run at the same time from claiming one name,
        // and the desktop's own notification service is left alone.
        name = QStringLiteral("org.vessik.test.UpdateNotifications.p%1").arg(QCoreApplication::applicationPid());
        ASSERT_TRUE(bus->registerService(name));
        center = std::make_unique<UserNotificationCenter>(QDBusConnection::sessionBus(), name);

        home = dir.file("home");
        state = home + "/state";
        releases = dir.file("releases");
        // state is missing from this loop because it is made right after with mode 0700, while
        // create_directories would apply the wider default. home has to exist by then, as mkdir
        // makes a single level.
        for (const auto& folder : {home, releases}) fs::create_directories(folder);
        ::mkdir(state.c_str(), 0700);
        ::setenv("VESSIK_UPDATE_RELEASES", releases.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VESSIK_UPDATE_RELEASES");
        if (bus) {
            bus->unregisterService(name);
            bus->unregisterObject("/org/freedesktop/Notifications");
        }
        // Qt keeps named connections in a process-wide table. Without this, the next test's
        // connectToBus would be handed the old connection again.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }

    // Publishes `entries` as the release of `build` in the release folder.
    void publish(int64_t build, const std::vector<test::TarEntry>& entries) {
        const std::string file = "connector-" + std::to_string(build) + ".tar";
        // The tar has to be complete before the index is built, since size and digest are read
        // back from the file. A deliberately bad package therefore still gets a matching index
        // entry.
        test::writeTar(releases + "/" + file, entries);
        const auto bytes = fs::file_size(releases + "/" + file);
        // The list holds a single release, and publishing again replaces the whole index. Build 13
        // becomes version 2.0.13 in connector-13.tar.
        json::Json index = {{"releases",
                             {{{"build", build},
                               {"version", "2.0." + std::to_string(build)},
                               {"file", file},
                               {"sha256", test::sha256File(releases + "/" + file)},
                               {"bytes", bytes},
                               {"notes", {{"zh", "新版本"}, {"en", "New version"}}}}}}};
        // The temporary stream closes at the end of this statement, so the index is fully on disk
        // when publish returns.
        std::ofstream(releases + "/releases.json") << json::dump(index);
    }

    std::vector<test::TarEntry> signedBundle(const std::string& version, bool tamper = false) {
        const std::string folder = dir.file("made-" + std::to_string(made++));
        fs::create_directories(folder);
        test::BundleSpec spec;
        spec.version = version;
        const std::string bundle = test::makeBundle(folder, "Vessik Connector.app", spec);
        // The byte is flipped after the bundle was signed, so the executable no longer matches its
        // signature.
        if (tamper) test::flipByte(bundle + "/" + test::kMainExecutable, 200);
        return test::entriesOf(bundle, "Vessik Connector.app");
    }

    std::unique_ptr<ConnectorUpdater> updater() {
        ConnectorUpdater::Environment env;
        env.defaults = defaults.get();
        // The running copy claims build 12, which makes 13 an update and 11 a step back.
        env.bundle = ConnectorUpdater::BundleFacts{kResources, "12", ConnectorInstallation::bundleID};
        // The updater gets plain pointers to fixture members, so it must be destroyed before the
        // fixture is. The tests ensure this by holding it in a local variable.
        env.dockTile = &tile;
        env.inApp = &inApp;
        env.deliver = ConnectorUpdater::notificationsOf(*center);
        return std::make_unique<ConnectorUpdater>(state, false, std::move(env));
    }

    // A timeout is recorded as a fatal failure, but ASSERT leaves just this helper, so the calling
    // test carries on with its next line.
    static void settle(ConnectorUpdater& updater) {
        ASSERT_TRUE(test::waitFor([&] { return !updater.busy(); }, std::chrono::seconds(60)));
    }

    // Every path below the test folder but the state directory.
    std::set<std::string> outsideTheState() const {
        std::set<std::string> seen;
        for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
            // The state directory's own path is kept in the set; just its contents are skipped.
            if (it->path() == state) it.disable_recursion_pending();
            // Bundles made by signedBundle are test material and would otherwise look like
            // changes. The updater's defaults live in a second temporary folder, so writes to them
            // do not show up here.
            if (!it->path().string().starts_with(dir.file("made-"))) seen.insert(it->path().string());
        }
        return seen;
    }

    // Each folder below the installer root stands for one opened package. The bundle path is put
    // together without checking that it exists, and a missing root gives an empty list.
    std::vector<std::string> openedCopies() const {
        std::vector<std::string> copies;
        const std::string root = state + "/" + kInstallerFolder;
        if (fs::exists(root))
            for (const auto& item : fs::directory_iterator(root))
                copies.push_back(item.path() / "Vessik Connector.app");
        return copies;
    }

    test::TempDir dir;
    std::unique_ptr<QDBusConnection> bus;
    NotificationService service;
    QString name;
    std::unique_ptr<UserNotificationCenter> center;
    std::string home, state, releases;
    int made = 0;
    test::TempDir config;  // the user's config folder, which the updater's records may change
    // Must stay below config: members are initialized in declaration order, and this one needs the
    // folder's path.
    std::unique_ptr<UserDefaults> defaults = std::make_unique<UserDefaults>(config.file("defaults.json"));
    DockTile tile;
    NotificationCenter inApp;
};

TEST_F(EndToEnd, findsDownloadsVerifiesAnnouncesOnceAndOpensANewerPackage) {
    publish(13, signedBundle("13"));
    auto model = updater();
    model->start();
    settle(*model);
    ASSERT_EQ(model->phase(), "ready") << model->reason().value_or("");
    ASSERT_TRUE(model->release());
    EXPECT_EQ(model->release()->build, 13);
    EXPECT_EQ(model->release()->notes.at("en"), "New version");
    // settle waits for busy() to end and says nothing about the notification call, so its arrival
    // is awaited on its own.
    ASSERT_TRUE(test::waitFor([&] { return service.shown.size() == 1; }));
    EXPECT_EQ(service.shown[0].title, "Vessik Connector 2.0.13 (13)");
    // Actions travel as pairs of key and label: this is the one key "default", with an empty
    // label.
    EXPECT_EQ(service.shown[0].actions, (QStringList{"default", ""}));
    EXPECT_EQ(tile.badgeLabel(), "\u2191");

    // The script's records stay in its private folder.
    const std::string cache = state + "/connector-updates-v1";
    int packages = 0;
    for (const auto& item : fs::directory_iterator(cache)) {
        const std::string file = item.path().filename();
        if (file.starts_with("update-")) {
            ++packages;
            EXPECT_TRUE(ConnectorUpdater::validPackageLocation(item.path(), state)) << file;
            // The mask keeps the nine permission bits, so the package must have mode 0600 exactly.
            EXPECT_EQ(fs::status(item.path()).permissions() & fs::perms::all,
                      fs::perms::owner_read | fs::perms::owner_write);
        }
    }
    EXPECT_EQ(packages, 1);
    const auto diagnostic = json::parseObject(test::readFile(cache + "/diagnostic.json"));
    EXPECT_EQ(diagnostic.at("state"), "ready");
    EXPECT_EQ(diagnostic.at("highestBuild"), 13);

    // A second check finds the package ready and tells nobody again.
    model->check(true);
    settle(*model);
    EXPECT_EQ(model->phase(), "ready");
    // Gives a wrongly repeated notification a chance to be handled before the count is compared.
    QCoreApplication::processEvents();
    EXPECT_EQ(service.shown.size(), 1u);

    model->install();
    // install() has to change the phase before it returns, as no events are processed between the
    // two lines.
    EXPECT_EQ(model->phase(), "verifying");
    settle(*model);
    EXPECT_EQ(model->phase(), "installer") << model->reason().value_or("");
    const auto copies = openedCopies();
    ASSERT_EQ(copies.size(), 1u);
    // The build is read from the opened copy itself, not from the release index.
    EXPECT_EQ(ConnectorInstallation::identity(copies[0]).build, 13);
    EXPECT_EQ(defaults->value(ConnectorUpdater::kFrontendKey)->at("state"), "installer");
}

// A downloaded update waits over restarts: each start finds it ready again and the tray menu
// names it every time, while the user is told about the build only once.
TEST_F(EndToEnd, aReadyUpdateShowsInTheTrayMenuOnEveryStartAndIsAnnouncedOnce) {
    // The app delegate takes its language from the process-wide defaults, not from the fixture's.
    // The key is removed at the end so that later tests in this process do not inherit it.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    publish(13, signedBundle("13"));
    // Each pass builds a new delegate and updater over the same state directory and defaults,
    // which is all that survives a restart.
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE(start);
        ConnectorAppDelegate::Environment environment;
        environment.bundleIdentifier = [] { return std::optional<std::string>(); };
        environment.systemTrayAvailable = [] { return false; };
        environment.terminate = [] {};
        ConnectorAppDelegate delegate(environment);
        delegate.applicationDidFinishLaunching();
        auto model = updater();
        delegate.setUpdater(model.get());
        model->start();
        settle(*model);
        ASSERT_EQ(model->phase(), "ready") << model->reason().value_or("");
        EXPECT_EQ(delegate.menu()->actions()[5]->text(), "有新版本，查看更新…");
        // From the second pass on the count is already 1 and this returns at once; a late repeat
        // is caught by the check after the loop.
        ASSERT_TRUE(test::waitFor([&] { return service.shown.size() == 1; }));
    }
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(service.shown.size(), 1u);
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

TEST_F(EndToEnd, refusesBadPackagesWithTheDocumentedCodeAndTouchesNothingOutside) {
    struct Case {
        const char* name;
        // Entries are built when the case runs, so each bundle is made just before it is
        // published.
        std::function<std::vector<test::TarEntry>()> entries;
    };
    const std::vector<Case> cases = {
        {"tampered", [&] { return signedBundle("13", true); }},
        {"escaping path",
         [&] {
             auto entries = signedBundle("13");
             entries.push_back({test::TarEntry::file, "Vessik Connector.app/../../../escaped", "x"});
             return entries;
         }},
        {"older build inside", [&] { return signedBundle("11"); }},
    };
    for (const auto& c : cases) {
        // Clears the package and records of the case before, so that each one downloads build 13
        // afresh.
        fs::remove_all(state);
        ::mkdir(state.c_str(), 0700);
        // Ensures that the failure read further down was recorded by this case.
        defaults->remove(ConnectorUpdater::kLastUIFailureKey);
        publish(13, c.entries());
        // Taken after publish, because the new tar and index also lie outside the state directory.
        const auto before = outsideTheState();
        auto model = updater();
        model->start();
        settle(*model);
        // Check and download succeed even for a bad package, since the index carries that tar's
        // own digest. The refusal has to come from opening it.
        ASSERT_EQ(model->phase(), "ready") << c.name << " " << model->reason().value_or("");
        model->install();
        settle(*model);
        EXPECT_EQ(model->phase(), "failed") << c.name;
        EXPECT_EQ(model->reason(), "UPDATE_INSTALLER_OPEN_FAILED") << c.name;
        EXPECT_EQ(defaults->value(ConnectorUpdater::kLastUIFailureKey)->at("reasonCode"),
                  "UPDATE_INSTALLER_OPEN_FAILED");
        EXPECT_TRUE(openedCopies().empty()) << c.name;
        EXPECT_EQ(outsideTheState(), before) << c.name;
    }
}

TEST_F(EndToEnd, aPackageChangedAfterItsDownloadFailsVerification) {
    publish(13, signedBundle("13"));
    auto model = updater();
    model->start();
    settle(*model);
    ASSERT_EQ(model->phase(), "ready");
    // The download was already verified and reported ready, so changing it now proves that
    // install() checks the file again.
    for (const auto& item : fs::directory_iterator(state + "/connector-updates-v1"))
        if (item.path().filename().string().starts_with("update-")) test::flipByte(item.path(), 600);
    model->install();
    settle(*model);
    EXPECT_EQ(model->phase(), "failed");
    // This code differs from the one for a package the installer refuses, which tells a changed
    // download from a bad bundle.
    EXPECT_EQ(model->reason(), "UPDATE_SIGNATURE_INVALID");
    EXPECT_TRUE(openedCopies().empty());
}

TEST_F(EndToEnd, noReleaseFolderOffersNothingAndABrokenIndexFailsTheCheck) {
    ::unsetenv("VESSIK_UPDATE_RELEASES");
    auto model = updater();
    model->start();
    settle(*model);
    // Having no release source counts as being up to date, not as a failure.
    EXPECT_EQ(model->phase(), "current");

    ::setenv("VESSIK_UPDATE_RELEASES", releases.c_str(), 1);
    // Each text breaks one rule: valid JSON, releases as a list, build as a number, file inside
    // the folder. The last one has a digest of full length, so that the path is what gets it
    // refused.
    const std::vector<std::pair<std::string, std::string>> indexes = {
        {"not JSON", "{"},
        {"no list", R"({"releases":{}})"},
        {"build as text",
         R"({"releases":[{"build":"13","version":"v","file":"a","sha256":"00","bytes":1,"notes":{}}]})"},
        {"file leaving the folder", R"({"releases":[{"build":13,"version":"v","file":"../a","sha256":")" +
                                        std::string(64, '0') + R"(","bytes":1,"notes":{}}]})"},
    };
    for (const auto& [label, text] : indexes) {
        std::ofstream(releases + "/releases.json", std::ios::trunc) << text;
        // The same updater is reused throughout, so an earlier failure must not block the next
        // check, and the variable set after its start must be noticed.
        model->check(true);
        settle(*model);
        EXPECT_EQ(model->phase(), "failed") << label;
        EXPECT_EQ(model->reason(), "UPDATE_SOURCE_INVALID") << label;
    }
    fs::remove(releases + "/releases.json");
    model->check(true);
    settle(*model);
    // A missing index is reported as unavailable, while one that is present but malformed is
    // reported as invalid.
    EXPECT_EQ(model->reason(), "UPDATE_SOURCE_UNAVAILABLE");
}

TEST_F(EndToEnd, notificationDeliveryThroughTheService) {
    // With downloading off, the updater announces the release without fetching it, which is why
    // the expected body invites the user to open the app and download.
    defaults->set(ConnectorUpdater::kDownloadKey, false);
    publish(13, signedBundle("13"));
    // Without actions offered, the notification carries none; a refused one is recorded.
    service.capabilities = {QStringLiteral("body")};
    auto model = updater();
    model->start();
    settle(*model);
    ASSERT_TRUE(test::waitFor([&] { return service.shown.size() == 1; }));
    EXPECT_TRUE(service.shown[0].actions.isEmpty());
    EXPECT_EQ(service.shown[0].body, "Connector 有新版本，打开应用即可下载更新。");

    service.refuse = true;
    // A new build number is needed here, because build 13 has been announced already and would not
    // be sent again.
    publish(14, signedBundle("14"));
    model->check(true);
    settle(*model);
    // The refusal comes back as a D-Bus reply, possibly after the check has settled, so the record
    // is awaited.
    ASSERT_TRUE(test::waitFor([&] { return defaults->value(ConnectorUpdater::kLastUIFailureKey).has_value(); }));
    EXPECT_EQ(defaults->value(ConnectorUpdater::kLastUIFailureKey)->at("reasonCode"),
              "UPDATE_NOTIFICATION_UNAVAILABLE");

    // No service at all: notifications are off, and that is no failure.
    defaults->remove(ConnectorUpdater::kLastUIFailureKey);
    bus->unregisterService(name);
    publish(15, signedBundle("15"));
    model->check(true);
    settle(*model);
    EXPECT_EQ(model->release()->build, 15);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    // An absence cannot be awaited, so a pause between rounds of event handling gives a late error
    // time to arrive and be recorded.
    QThread::msleep(200);
    QCoreApplication::processEvents();
    EXPECT_FALSE(defaults->value(ConnectorUpdater::kLastUIFailureKey).has_value());
    // Still the notification for build 13: neither the refused one nor the one without a service
    // was added.
    EXPECT_EQ(service.shown.size(), 1u);
}

}  // namespace
}  // namespace vessik

#include "update_end_to_end_test.moc"
