// Clicks on the application's notifications, through a notification service of our own on the
// session bus: only clicks on our own notifications reach the delegate, which brings the main
// window forward.
#include <cstdlib>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QWidget>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "app/ConnectorAppDelegate.h"
#include "platform/notify/UserNotificationCenter.h"

namespace vessik {
namespace {

// The desktop's notification service, as far as the application uses it.
class FakeNotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    explicit FakeNotificationService(QDBusConnection bus) : m_bus(bus) {}

    void click(uint id, const QString& action) {
        QDBusMessage signal = QDBusMessage::createSignal(
            UserNotificationCenter::kPath, UserNotificationCenter::kInterface, QStringLiteral("ActionInvoked"));
        signal << id << action;
        m_bus.send(signal);
    }

    QStringList titles;
    uint next = 7;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&, const QStringList&,
                const QVariantMap&, int) {
        titles << summary;
        return next++;
    }

private:
    QDBusConnection m_bus;
};

class Recorder : public UserNotificationCenterDelegate {
public:
    void userNotificationCenterDidReceive(uint32_t id) override { received.push_back(id); }
    std::vector<uint32_t> received;
};

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        test::ensureWidgetApplication();
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "needs a session bus (dbus-run-session)";
        m_serviceBus = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-notifications")));
        m_service = std::make_unique<FakeNotificationService>(*m_serviceBus);
        ASSERT_TRUE(m_serviceBus->registerObject(UserNotificationCenter::kPath, m_service.get(),
                                                 QDBusConnection::ExportAllSlots));
        // A name of this process's own, so test programs running side by side never meet.
        m_name = QStringLiteral("org.vessik.test.Notifications.p%1").arg(QCoreApplication::applicationPid());
        ASSERT_TRUE(m_serviceBus->registerService(m_name));
    }
    void TearDown() override {
        if (m_serviceBus) {
            m_serviceBus->unregisterService(m_name);
            m_serviceBus->unregisterObject(UserNotificationCenter::kPath);
        }
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-notifications"));
    }

    std::unique_ptr<QDBusConnection> m_serviceBus;
    std::unique_ptr<FakeNotificationService> m_service;
    QString m_name;
};

TEST_F(Notifications, onlyClicksOnOurOwnNotificationsReachTheDelegate) {
    UserNotificationCenter center(QDBusConnection::sessionBus(), m_name);
    Recorder recorder;
    center.setDelegate(&recorder);
    std::optional<uint32_t> posted;
    center.add(QStringLiteral("新版本"), QStringLiteral("body"), [&](uint32_t number) { posted = number; });
    ASSERT_TRUE(test::waitFor([&] { return posted.has_value(); }));
    const uint32_t id = *posted;
    ASSERT_EQ(id, 7u);
    EXPECT_EQ(m_service->titles, QStringList{QStringLiteral("新版本")});

    m_service->click(99, QStringLiteral("default"));  // another application's
    m_service->click(id, QStringLiteral("other"));
    m_service->click(id, QStringLiteral("default"));
    ASSERT_TRUE(test::waitFor([&] { return !recorder.received.empty(); }));
    test::waitFor([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(recorder.received, std::vector<uint32_t>{id});
}

TEST_F(Notifications, theApplicationAnswersAClickByBringingItsWindowForward) {
    UserNotificationCenter center(QDBusConnection::sessionBus(), m_name);
    for (const auto& [identifier, answers] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {"com.tesmor.vessik.connector", true}, {"com.example.other", false}, {std::nullopt, false}}) {
        ConnectorAppDelegate::Environment env;
        env.bundleIdentifier = [identifier = identifier] { return identifier; };
        env.systemTrayAvailable = [] { return false; };
        env.terminate = [] {};
        env.notifications = &center;
        ConnectorAppDelegate delegate(env);
        delegate.applicationDidFinishLaunching();
        EXPECT_EQ(center.delegate() == &delegate, answers) << identifier.value_or("none");
        if (!answers) continue;

        QWidget main;
        main.setObjectName("connector");
        std::optional<uint32_t> posted;
        center.add(QStringLiteral("update"), QString(), [&](uint32_t number) { posted = number; });
        ASSERT_TRUE(test::waitFor([&] { return posted.has_value(); }));
        m_service->click(*posted, QStringLiteral("default"));
        EXPECT_TRUE(test::waitFor([&] { return main.isVisible(); }));
    }
    EXPECT_EQ(center.delegate(), nullptr);  // a delegate that went away is not called
}

}  // namespace
}  // namespace vessik

#include "notifications_test.moc"
