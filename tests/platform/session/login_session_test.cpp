// logind and the screen saver as both kinds of client meet them on a bus of the test's own: the
// application's events heard without blocking, and the helpers' blocking read of the lock hint
// (run on a thread of its own here, since this thread's event loop serves the fake logind).
#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include "platform/session/LogindFacts.h"
#include "platform/session/LoginSessionEvents.h"
#include "support/TempDir.h"
#include "support/dbus/FakeLogind.h"
#include "support/dbus/PrivateSessionBus.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// Points the helpers' client at another system bus for as long as it lives.
class SystemBusAt {
public:
    explicit SystemBusAt(const std::string& address) {
        if (const char* previous = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) m_previous = previous;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    }
    ~SystemBusAt() {
        if (m_previous) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", m_previous->c_str(), 1);
        else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    SystemBusAt(const SystemBusAt&) = delete;
    SystemBusAt& operator=(const SystemBusAt&) = delete;

private:
    std::optional<std::string> m_previous;
};

void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "login-session-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// The fake logind (manager and its one session) and the screen saver's name, on a connection of
// their own.
class FakeLogind : public ::testing::Test {
protected:
    void SetUp() override {
        ensureApplication();
        m_service = test::privateSessionBus("fake-logind");
        if (!m_service.isConnected()) GTEST_SKIP() << "no bus daemon";
        ASSERT_TRUE(m_service.registerService(LoginSessionEvents::kLogindService));
        ASSERT_TRUE(m_service.registerService(LoginSessionEvents::kScreenSaverService));
        ASSERT_TRUE(m_service.registerObject(LoginSessionEvents::kLogindPath, &m_manager,
                                             QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_service.registerObject(test::kFakeSessionPath, &m_session,
                                             QDBusConnection::ExportAllProperties));
    }
    void TearDown() override {
        m_service.unregisterObject(test::kFakeSessionPath);
        m_service.unregisterObject(LoginSessionEvents::kLogindPath);
        m_service.unregisterService(LoginSessionEvents::kLogindService);
        m_service.unregisterService(LoginSessionEvents::kScreenSaverService);
        QDBusConnection::disconnectFromBus("fake-logind");
    }
    void send(const char* path, const char* interface, const char* name, const QVariantList& arguments) {
        auto signal = QDBusMessage::createSignal(path, interface, name);
        signal.setArguments(arguments);
        ASSERT_TRUE(m_service.send(signal));
    }
    // The blocking read on a thread of its own while this thread serves the fake.
    Result<bool, std::string> lockedHintOf(const std::string& session) {
        auto read = std::async(std::launch::async, [session] { return SystemLogindFacts().lockedHint(session); });
        const bool done = QTest::qWaitFor([&] { return read.wait_for(0s) == std::future_status::ready; }, 30000);
        EXPECT_TRUE(done);
        return read.get();
    }

    QDBusConnection m_service{QString()};
    test::FakeLogindManager m_manager;
    test::FakeLogindSession m_session;
};

TEST_F(FakeLogind, theScreenSaverIsToldApartFromSleepOnBothOfItsPaths) {
    const QDBusConnection bus = test::privateSessionBus("events");
    LoginSessionEvents events(bus, bus);
    QSignalSpy found(&events, &LoginSessionEvents::sessionFound);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !found.isEmpty(); }, 10000));
    EXPECT_EQ(events.sessionPath(), test::kFakeSessionPath);

    QSignalSpy sleeping(&events, &LoginSessionEvents::preparingForSleep);
    QSignalSpy screenSaver(&events, &LoginSessionEvents::screenSaverActiveChanged);
    send("/ScreenSaver", LoginSessionEvents::kScreenSaverService, "ActiveChanged", {true});
    send(LoginSessionEvents::kLogindPath, LoginSessionEvents::kManagerInterface, "PrepareForSleep", {true});
    send("/org/freedesktop/ScreenSaver", LoginSessionEvents::kScreenSaverService, "ActiveChanged", {false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return screenSaver.size() == 2 && sleeping.size() == 1; }, 10000))
        << screenSaver.size() << " " << sleeping.size();
    EXPECT_TRUE(screenSaver.at(0).at(0).toBool());
    EXPECT_FALSE(screenSaver.at(1).at(0).toBool());
    EXPECT_TRUE(sleeping.at(0).at(0).toBool());
    QDBusConnection::disconnectFromBus("events");
}

TEST_F(FakeLogind, theLockHintIsReadFromTheSessionLogindNames) {
    // The helpers' client finds logind on the system bus; here that is the test's own bus.
    const SystemBusAt testBus(test::privateSessionBusAddress().toStdString());

    for (const bool locked : {false, true}) {
        m_session.locked = locked;
        const auto hint = lockedHintOf(test::kFakeSessionId);
        ASSERT_TRUE(hint.ok()) << hint.error();
        EXPECT_EQ(*hint, locked);
    }
    const auto unknown = lockedHintOf("99");
    ASSERT_FALSE(unknown.ok());
    EXPECT_NE(unknown.error().find("org.freedesktop.login1.NoSuchSession"), std::string::npos) << unknown.error();
}

TEST(SystemLogindFacts, anUnreachableSystemBusIsAReadThatFailed) {
    test::TempDir nowhere;
    const SystemBusAt noBus("unix:path=" + nowhere.file("none"));
    const auto hint = SystemLogindFacts().lockedHint("1");
    ASSERT_FALSE(hint.ok());
    EXPECT_NE(hint.error().find("system bus unreachable"), std::string::npos) << hint.error();
}

}  // namespace
}  // namespace vessik
