// The accessibility layer's own connection against an application that never answers, or
// answers late: the session bus stands in for the accessibility bus, and a second connection of
// this process for that application (it never reads, or reads and answers slowly).
#include <gtest/gtest.h>

#include <dbus/dbus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessibility/AccessibilityBus.h"
#include "platform/accessibility/AccessibleElement.h"
#include "platform/accessibility/AccessibleReading.h"
#include "platform/accessibility/ElementRules.h"

namespace vessik::accessibility {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class HungApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!session || !*session) GTEST_SKIP() << "no session bus";
        ::setenv("AT_SPI_BUS_ADDRESS", session, 1);
        DBusError error;
        dbus_error_init(&error);
        m_hung = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
        dbus_error_free(&error);
        ASSERT_NE(m_hung, nullptr);
        dbus_connection_set_exit_on_disconnect(m_hung, FALSE);
        m_name = dbus_bus_get_unique_name(m_hung);
        ASSERT_TRUE(bus::connected());
    }

    void TearDown() override {
        if (!m_hung) return;
        dbus_connection_close(m_hung);
        dbus_connection_unref(m_hung);
    }

    std::string path(int i) const { return "/org/a11y/atspi/accessible/" + std::to_string(i); }

    DBusConnection* m_hung = nullptr;
    std::string m_name;
};

TEST_F(HungApplicationTest, callsSentTogetherShareOneTimeOut) {
    bus::Batch batch;
    for (int i = 0; i < 40; ++i) batch.call(m_name, path(i), "org.a11y.atspi.Accessible", "GetState");
    const auto started = Clock::now();
    batch.exchange();
    const auto took = Clock::now() - started;
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(batch.reply(i), nullptr) << i;
    EXPECT_GE(took, milliseconds(kCallTimeoutMs));
    // One wait after another would take 40 time-outs, 8 s.
    EXPECT_LT(took, milliseconds(3 * kCallTimeoutMs));
    // The bus itself still answers, and a late reply is never taken for another call's.
    EXPECT_EQ(bus::connectionPid(m_name), static_cast<std::uint32_t>(::getpid()));
}

TEST_F(HungApplicationTest, aReadingOfManyElementsCostsOneTimeOutPerStage) {
    std::vector<Element> elements;
    for (int i = 0; i < 20; ++i) elements.emplace_back(m_name, path(i));
    const auto started = Clock::now();
    const auto readings = readAll(elements, ReadingScope{true, 128, true});
    const auto took = Clock::now() - started;
    ASSERT_EQ(readings.size(), elements.size());
    for (const auto& reading : readings) {
        EXPECT_EQ(reading.element(), elements[&reading - readings.data()]);
        EXPECT_FALSE(reading.roles().has_value());
        EXPECT_FALSE(reading.frame().has_value());
        EXPECT_TRUE(reading.children().elements.empty());
    }
    // Its toolkit, its facts, and its frame: 9 calls and more for each of the 20 one after another would take 36 s.
    EXPECT_LT(took, milliseconds(5 * kCallTimeoutMs));
}

// A busy desktop delays even a healthy application's answers: an application that answers each
// property read 400 ms late (its ChildCount, 3) is still read, not taken for a hung one.
TEST_F(HungApplicationTest, anAnswerThatComesLateOnABusyDesktopIsStillRead) {
    std::thread application([this] {
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < until && dbus_connection_read_write(m_hung, 50)) {
            DBusMessage* call = dbus_connection_pop_message(m_hung);
            if (!call) continue;
            if (dbus_message_is_method_call(call, "org.freedesktop.DBus.Properties", "Get")) {
                std::this_thread::sleep_for(milliseconds(400));
                DBusMessage* reply = dbus_message_new_method_return(call);
                DBusMessageIter iter, variant;
                const dbus_int32_t count = 3;
                dbus_message_iter_init_append(reply, &iter);
                dbus_message_iter_open_container(&iter, DBUS_TYPE_VARIANT, "i", &variant);
                dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &count);
                dbus_message_iter_close_container(&iter, &variant);
                dbus_connection_send(m_hung, reply, nullptr);
                dbus_connection_flush(m_hung);
                dbus_message_unref(reply);
                dbus_message_unref(call);
                return;
            }
            dbus_message_unref(call);
        }
    });
    const auto count = bus::intProperty(m_name, path(0), rules::kAccessible, "ChildCount");
    application.join();
    EXPECT_EQ(count, std::optional<std::int32_t>(3));
}

}  // namespace
}  // namespace vessik::accessibility
