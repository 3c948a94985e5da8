// The tray item's menu: its titles and order in both languages, its rebuilds, and its actions.
#include <stdexcept>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ConnectorAppDelegate.h"
#include "app/ConnectorFeatures.h"
#include "app/VessikConnectorApp.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "localization/UILanguageChoice.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "support/TempDir.h"
#include "updates/ConnectorInstallation.h"

namespace vessik {
namespace {

QStringList titles(const QMenu* menu) {
    QStringList list;
    for (const QAction* action : menu->actions())
        list << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return list;
}

class TrayMenu : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureWidgetApplication();
        setLanguage("zh-Hans");
    }
    void TearDown() override { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    static void setLanguage(const char* choice) {
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, choice);
    }

    ConnectorAppDelegate::Environment environment(bool everyFeatureBuilt = false, bool tray = false) {
        ConnectorAppDelegate::Environment env;
        env.bundleIdentifier = [] { return std::optional<std::string>(); };
        env.systemTrayAvailable = [tray] { return tray; };
        env.terminate = [this] { ++m_terminated; };
        if (everyFeatureBuilt) env.featureAvailable = [](ConnectorFeature) { return true; };
        return env;
    }

    // `everyFeatureBuilt` pretends every placeholder is built, to reach what its entry calls.
    std::unique_ptr<ConnectorAppDelegate> launch(bool everyFeatureBuilt = false) {
        auto delegate = std::make_unique<ConnectorAppDelegate>(environment(everyFeatureBuilt));
        delegate->applicationDidFinishLaunching();
        return delegate;
    }

    test::TempDir m_folder;
    UserDefaults m_defaults{m_folder.file("defaults.json")};
    int m_terminated = 0;
};

const QStringList kChinese{"打开 Vessik Connector",
                           "接回桌面 QUIB",
                           "隐藏桌面 QUIB",
                           "导出诊断日志…",
                           "用共享输入打开 Codex…",
                           "检查更新…",
                           "—",
                           "退出连接管理界面"};
const QStringList kEnglish{"Open Vessik Connector",
                           "Bring QUIB Back to the Desktop",
                           "Hide Desktop QUIB",
                           "Export Diagnostic Log…",
                           "Open Codex with Shared Input…",
                           "Check for Updates…",
                           "—",
                           "Quit Connection Manager"};

TEST_F(TrayMenu, listsItsEightEntriesInOrderInTheChosenLanguage) {
    auto delegate = launch();
    ASSERT_TRUE(delegate->menu());
    EXPECT_EQ(titles(delegate->menu()), kChinese);
    EXPECT_EQ(delegate->menu()->actions().back()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_TRUE(delegate->menu()->actions()[0]->isEnabled());
    EXPECT_TRUE(delegate->menu()->actions()[7]->isEnabled());

    // A language change is announced; the menu is rebuilt with the new titles.
    setLanguage("en");
    NotificationCenter::defaultCenter().post(UILanguageChoice::kChanged);
    ASSERT_TRUE(test::waitFor([&] { return titles(delegate->menu()) == kEnglish; }));
}

TEST_F(TrayMenu, theUpdateEntryNamesAKnownRelease) {
    for (const auto& [language, expected] : std::vector<std::pair<const char*, QString>>{
             {"zh-Hans", "有新版本，查看更新…"}, {"en", "New Version Available, View Update…"}}) {
        setLanguage(language);
        auto delegate = launch(true);
        // A script that offers build 42, which is not downloaded on its own.
        m_defaults.set(ConnectorUpdater::kDownloadKey, false);
        m_defaults.remove(ConnectorUpdater::kNotifiedKey);
        ConnectorUpdater::Environment environment;
        environment.defaults = &m_defaults;
        environment.bundle = ConnectorUpdater::BundleFacts{"/resources", "7", "org.example.other"};
        environment.worker = [](const std::string&, const std::string&, int64_t, const std::string&,
                                std::optional<int64_t>) {
            return ConnectorUpdater::Result{"available", ConnectorUpdateRelease{42, "2.0.0", 10, {}}, {}, {}};
        };
        ConnectorUpdater updater("/state", false, environment);
        delegate->setUpdater(&updater);
        updater.start();
        ASSERT_TRUE(test::waitFor([&] { return titles(delegate->menu())[5] == expected; })) << language;
        EXPECT_EQ(titles(delegate->menu()).size(), 8);
        EXPECT_TRUE(delegate->menu()->actions()[5]->isEnabled());

        // Choosing it starts a check of the user's own.
        delegate->menu()->actions()[5]->trigger();
        EXPECT_TRUE(updater.manuallyChecked());
        ASSERT_TRUE(test::waitFor([&] { return !updater.busy(); }));
    }
}

// After a restart the release is found again, but the user was told about its build before: no
// announcement comes, and the menu still names the release, on every start, whether the updater
// finds it before or after the window hands it over.
TEST_F(TrayMenu, aReleaseFoundAgainAfterARestartShowsInTheMenuWithoutATellingAgain) {
    m_defaults.set(ConnectorUpdater::kNotifiedKey, 42);
    int delivered = 0;
    QStringList posted;
    NotificationCenter inApp;
    QObject::connect(&inApp, &NotificationCenter::posted, [&](const QString& name) { posted << name; });
    for (const bool handedOverFirst : {true, false, true}) {
        SCOPED_TRACE(handedOverFirst ? "handed over before the release is known" : "handed over after");
        auto delegate = launch(true);
        ConnectorUpdater::Environment environment;
        environment.defaults = &m_defaults;
        environment.bundle =
            ConnectorUpdater::BundleFacts{"/resources", "7", std::string(ConnectorInstallation::bundleID)};
        environment.inApp = &inApp;
        environment.deliver = [&](const UserNotificationCenter::Request&, auto done) {
            ++delivered;
            done(ConnectorUpdater::Delivery::delivered);
        };
        auto answer = std::make_shared<ConnectorUpdater::Result>(
            ConnectorUpdater::Result{"ready", ConnectorUpdateRelease{42, "2.0.0", 10, {}}, {}, {}});
        environment.worker = [answer](const std::string&, const std::string&, int64_t, const std::string&,
                                      std::optional<int64_t>) { return *answer; };
        ConnectorUpdater updater("/state", false, environment);
        if (handedOverFirst) delegate->setUpdater(&updater);
        updater.start();
        ASSERT_TRUE(test::waitFor([&] { return updater.phase() == "ready"; }));
        if (!handedOverFirst) delegate->setUpdater(&updater);
        EXPECT_EQ(titles(delegate->menu())[5], "有新版本，查看更新…");
        EXPECT_TRUE(posted.isEmpty());
        EXPECT_EQ(delivered, 0);

        // A release withdrawn (installed elsewhere meanwhile) leaves the menu as well.
        *answer = ConnectorUpdater::Result{"current", std::nullopt, {}, {}};
        updater.check(false);
        ASSERT_TRUE(test::waitFor([&] { return updater.phase() == "current"; }));
        EXPECT_EQ(titles(delegate->menu())[5], "检查更新…");
    }
}

TEST_F(TrayMenu, actionsWithoutTheirObjectsDoNothingAndWithThemReachThem) {
    auto delegate = launch(true);
    for (int i : {0, 1, 2, 3, 4, 5}) delegate->menu()->actions()[i]->trigger();
    EXPECT_EQ(m_terminated, 0);

    ConnectorQuibModel quib("/state");
    ConnectorQuibFloatingController floating(&quib, true);
    delegate->setFloatingQuib(&floating);
    delegate->menu()->actions()[2]->trigger();
    EXPECT_FALSE(floating.enabled());
    delegate->menu()->actions()[1]->trigger();
    EXPECT_TRUE(floating.enabled());
    delegate->menu()->actions()[7]->trigger();
    EXPECT_EQ(m_terminated, 1);
}

TEST_F(TrayMenu, entriesOfWorkNotBuiltYetAreDisabledAndSaySoInTheChosenLanguage) {
    const std::vector<std::pair<int, ConnectorFeature>> entries{{1, ConnectorFeature::desktopCompanion},
                                                                {2, ConnectorFeature::desktopCompanion},
                                                                {3, ConnectorFeature::diagnosticExport},
                                                                {4, ConnectorFeature::sharedCodex},
                                                                {5, ConnectorFeature::updates}};
    for (const auto& [language, tip] : std::vector<std::pair<const char*, QString>>{
             {"zh-Hans", "此功能尚未提供。"}, {"en", "This feature is not available yet."}}) {
        setLanguage(language);
        auto delegate = launch();
        EXPECT_TRUE(delegate->menu()->toolTipsVisible());
        for (const auto& [index, feature] : entries) {
            const QAction* action = delegate->menu()->actions()[index];
            EXPECT_EQ(action->isEnabled(), ConnectorFeatures::built(feature)) << language << " " << index;
            EXPECT_EQ(action->toolTip(), ConnectorFeatures::built(feature) ? action->text() : tip)
                << language << " " << index;
        }
        // The desktop companion's entries are built.
        EXPECT_TRUE(delegate->menu()->actions()[1]->isEnabled()) << language;
        EXPECT_TRUE(delegate->menu()->actions()[2]->isEnabled()) << language;
    }
}

// Closes `window`, the application's last one, inside the event loop; true when the loop quit.
bool quitsWhenClosing(QWidget& window) {
    window.show();
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    QTimer stillRunning;
    stillRunning.setSingleShot(true);
    QObject::connect(&stillRunning, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    stillRunning.start(1500);
    return QCoreApplication::exec() != 2;
}

TEST_F(TrayMenu, closingTheLastWindowEndsTheInterfaceOnlyWithoutATray) {
    for (const bool tray : {false, true}) {
        // Nothing else may count as an open window.
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
        VessikConnectorApp application([]() -> ConnectorModel::Environment { throw std::logic_error("no model here"); },
                                       environment(false, tray));
        EXPECT_EQ(application.delegate().hasStatusItem(), tray);
        QWidget window;
        window.setObjectName("connector");
        EXPECT_EQ(quitsWhenClosing(window), !tray) << (tray ? "with a tray" : "without a tray");
        // With a tray the window comes back from it.
        if (tray) {
            application.delegate().applicationShouldHandleReopen();
            EXPECT_TRUE(window.isVisible());
        }
    }
    QApplication::setQuitOnLastWindowClosed(false);
}

TEST_F(TrayMenu, showWindowBringsBackTheClosedMainWindowAndOpensNoOther) {
    auto delegate = launch();
    QWidget main;
    main.setObjectName("connector");
    QWidget other;
    main.show();
    main.close();
    ASSERT_FALSE(main.isVisible());
    EXPECT_TRUE(delegate->applicationShouldHandleReopen());
    EXPECT_TRUE(main.isVisible());
    EXPECT_FALSE(other.isVisible());
    // A click on one of our notifications does the same, a moment later.
    main.close();
    delegate->userNotificationCenterDidReceive(7);
    EXPECT_TRUE(test::waitFor([&] { return main.isVisible(); }));
}

}  // namespace
}  // namespace vessik
