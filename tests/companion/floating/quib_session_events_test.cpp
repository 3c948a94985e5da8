/*
 * Checks that QuibSessionEvents turns D-Bus signals from logind and the screen saver into its own
 * Qt signals. The fixture registers both service names on a private bus and exports a fake
 * manager, which answers the session lookup. A test waits for that lookup, attaches spies, sends
 * raw signals and compares what arrives. Delivery needs the event loop, so results are read only
 * after spinning it.
 */
#include <memory>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "companion/QuibSystemEvents.h"
#include "companion/model/QuibModelFixture.h"
#include "support/dbus/FakeLogind.h"
#include "support/dbus/PrivateSessionBus.h"

namespace vessik {
namespace {

using test::FakeLogindManager;
constexpr const char* kSession = test::kFakeSessionPath;

// A fake logind and screen saver on a private bus, on a connection of their own, sending the
// signals the real services send.
class SessionEvents : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureCoreApplication();
        m_bus = test::privateSessionBus("events");
        if (!m_bus.isConnected()) GTEST_SKIP() << "no bus daemon";
        m_service = test::privateSessionBus("fake-logind");
        ASSERT_TRUE(m_service.registerService(LoginSessionEvents::kLogindService));
        ASSERT_TRUE(m_service.registerService(LoginSessionEvents::kScreenSaverService));
        ASSERT_TRUE(
            m_service.registerObject(LoginSessionEvents::kLogindPath, &m_manager, QDBusConnection::ExportAllSlots));
    }
    // GoogleTest runs this after a skipped or failed SetUp too, when m_service may still be the
    // unconnected placeholder. The object is unregistered here, before m_manager is destroyed, and
    // both named connections are dropped so that the next test opens new ones.
    void TearDown() override {
        m_service.unregisterObject(LoginSessionEvents::kLogindPath);
        m_service.unregisterService(LoginSessionEvents::kLogindService);
        m_service.unregisterService(LoginSessionEvents::kScreenSaverService);
        QDBusConnection::disconnectFromBus("fake-logind");
        QDBusConnection::disconnectFromBus("events");
    }
    void send(const char* path, const char* interface, const char* name, const QVariantList& arguments) {
        auto signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(arguments);
        // Success means only that the message was queued; a test still has to spin until it is
        // delivered.
        ASSERT_TRUE(m_service.send(signal));
    }

    // QDBusConnection has no default constructor, so both members start as unconnected
    // placeholders until SetUp assigns them.
    QDBusConnection m_bus{QString()};
    QDBusConnection m_service{QString()};
    FakeLogindManager m_manager;
};

TEST_F(SessionEvents, LogindAndScreenSaverSignalsBecomeTheCompanionsEvents) {
    QuibSessionEvents events(m_bus, m_bus);
    QSignalSpy found(&events, &QuibSessionEvents::sessionFound);
    // The lookup must finish before any signal is sent, since the path it yields decides which
    // session's signals count.
    ASSERT_TRUE(test::spinUntil([&] { return !found.isEmpty(); }));
    EXPECT_EQ(events.sessionPath(), kSession);
    // The session is looked up by this process's own id.
    EXPECT_EQ(m_manager.askedPid, static_cast<uint>(QCoreApplication::applicationPid()));

    QSignalSpy sleeping(&events, &QuibSystemEvents::sleepingChanged);
    QSignalSpy locked(&events, &QuibSystemEvents::lockedChanged);
    QSignalSpy active(&events, &QuibSystemEvents::sessionActiveChanged);

    send(LoginSessionEvents::kLogindPath, LoginSessionEvents::kManagerInterface, "PrepareForSleep", {true});
    send(kSession, LoginSessionEvents::kSessionInterface, "Lock", {});
    send(kSession, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         {QString(LoginSessionEvents::kSessionInterface),
          QVariantMap{{"Active", QVariant::fromValue(QDBusVariant(false))}}, QStringList{}});
    // Another session's lock and another interface's property are not ours.
    send("/org/freedesktop/login1/session/_99", LoginSessionEvents::kSessionInterface, "Unlock", {});
    // Uses our session's path, so only the interface named in the first argument sets it apart.
    // Were it accepted, active would hold a second entry.
    send(kSession, "org.freedesktop.DBus.Properties", "PropertiesChanged",
         {QString("org.example.Other"), QVariantMap{{"Active", QVariant::fromValue(QDBusVariant(true))}},
          QStringList{}});
    // Reported through sleepingChanged as well, even though the earlier PrepareForSleep already
    // gave true; hence three entries there and not two.
    send("/org/freedesktop/ScreenSaver", LoginSessionEvents::kScreenSaverService, "ActiveChanged", {true});
    send(kSession, LoginSessionEvents::kSessionInterface, "Unlock", {});
    send(LoginSessionEvents::kLogindPath, LoginSessionEvents::kManagerInterface, "PrepareForSleep", {false});

    // The wake signal is sent last and one sender's signals arrive in order, so by the third
    // sleeping entry the earlier ones have been delivered.
    ASSERT_TRUE(test::spinUntil([&] { return sleeping.size() == 3 && locked.size() == 2; }))
        << sleeping.size() << " " << locked.size() << " " << active.size();
    // Leaves time for a surplus signal to arrive and upset the exact counts below.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(sleeping.at(0).at(0).toBool(), true);   // going to sleep
    EXPECT_EQ(sleeping.at(1).at(0).toBool(), true);   // the screen saver came on
    EXPECT_EQ(sleeping.at(2).at(0).toBool(), false);  // woke
    ASSERT_EQ(locked.size(), 2);
    EXPECT_EQ(locked.at(0).at(0).toBool(), true);
    EXPECT_EQ(locked.at(1).at(0).toBool(), false);
    ASSERT_EQ(active.size(), 1);
    EXPECT_EQ(active.at(0).at(0).toBool(), false);
}

TEST(SessionEventsWithoutLogind, NoServiceMeansNoEventsAndNoFailure) {
    test::ensureCoreApplication();
    const QDBusConnection bus = test::privateSessionBus("events");
    if (!bus.isConnected()) GTEST_SKIP() << "no bus daemon";
    QuibSessionEvents events(bus, bus);
    // Nothing can be awaited here, so a fixed 300 ms gives the unanswered lookup time to fail.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(events.sessionPath().isEmpty());
    EXPECT_FALSE(events.applicationActive());
}

}  // namespace
}  // namespace vessik
