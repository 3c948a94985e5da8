#include <gtest/gtest.h>

#include "helpers/viewcaster/StreamHarness.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

// A stream with remote control of the display, and a window on it that records what arrives.
class RemoteInputTest : public XvfbStreamTest {
protected:
    void startSession(std::vector<std::string> arguments = {"--control"}) {
        m_recorder = std::make_unique<Child>(builtProgram("viewcaster_input_recorder"), std::vector<std::string>{},
                                             std::vector<std::string>{"DISPLAY=" + m_display});
        ASSERT_EQ(readLine(m_recorder->output()), "ready");
        m_viewcaster = startViewcaster(std::move(arguments));
        const auto ready = nextMessage(*m_viewcaster);
        ASSERT_TRUE(ready);
        ASSERT_EQ((*ready)["type"], "ready");
    }

    // Sends one line and returns the "ok" of its reply, which must carry the same "seq".
    std::optional<bool> apply(const std::string& fields) {
        const int seq = ++m_seq;
        if (!m_viewcaster->write("{\"seq\":" + std::to_string(seq) + "," + fields + "}\n")) return std::nullopt;
        const auto reply = nextMessage(*m_viewcaster, 5s);
        if (!reply || (*reply)["type"] != "input" || (*reply)["seq"] != seq) return std::nullopt;
        return (*reply)["ok"].get<bool>();
    }

    // Waits for a recorder line that starts with `expected`, skipping the others.
    bool recorded(const std::string& expected) {
        for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
            const std::string line = readLine(m_recorder->output(), 3s);
            if (line.empty()) return false;
            if (line.rfind(expected, 0) == 0) return true;
        }
        return false;
    }

    // The next button press the recorder saw.
    std::string nextPress() {
        for (const auto end = Clock::now() + 3s; Clock::now() < end;) {
            const std::string line = readLine(m_recorder->output(), 3s);
            if (line.empty() || line.rfind("press ", 0) == 0) return line;
        }
        return {};
    }

    // The text of the next `count` key presses without Control, joined.
    std::string typed(std::size_t count) {
        std::string text;
        for (std::size_t n = 0; n < count;) {
            const std::string line = readLine(m_recorder->output(), 3s);
            if (line.empty()) break;
            const auto at = line.find(" text=");
            if (line.rfind("key ", 0) != 0 || at == std::string::npos || line.find("ctrl=1") != std::string::npos)
                continue;
            if (line.size() == at + 6) continue;  // a modifier key
            text += line.substr(at + 6);
            ++n;
        }
        return text;
    }

    std::unique_ptr<Child> m_recorder;
    std::unique_ptr<Child> m_viewcaster;
    int m_seq = 0;
};

TEST_F(RemoteInputTest, tapDragScrollAndClicksLandOnTheSharedDisplay) {
    startSession();
    EXPECT_EQ(apply(R"("type":"tap","x":0.5,"y":0.5)"), true);
    EXPECT_TRUE(recorded("press 1 960 540"));
    EXPECT_TRUE(recorded("release 1 960 540"));
    EXPECT_EQ(apply(R"("type":"tap","x":1,"y":0.5)"), false);
    EXPECT_EQ(apply(R"("type":"pointer","x":0.5,"y":0.5)"), false) << "no client cursor";

    EXPECT_EQ(apply(R"("type":"tap","x":0.25,"y":0.25)"), true);
    EXPECT_EQ(apply(R"("type":"mouseDown")"), true);
    EXPECT_TRUE(recorded("press 1 480 270"));
    EXPECT_EQ(apply(R"("type":"click")"), false) << "refused while dragging";
    EXPECT_EQ(apply(R"("type":"mouseDown")"), false);
    EXPECT_EQ(apply(R"("type":"scroll","x":0,"y":0.5)"), false);
    EXPECT_EQ(apply(R"("type":"move","x":0.25,"y":0.25)"), true);
    EXPECT_TRUE(recorded("motion 960 540 held"));
    EXPECT_EQ(apply(R"("type":"mouseUp")"), true);
    EXPECT_TRUE(recorded("release 1 960 540"));
    EXPECT_EQ(apply(R"("type":"mouseUp")"), true) << "no drag: nothing to do";

    // 0.5 of the wheel range is 110 pixels: two wheel steps up.
    EXPECT_EQ(apply(R"("type":"scroll","x":0,"y":0.5)"), true);
    EXPECT_TRUE(recorded("press 4 960 540"));
    EXPECT_TRUE(recorded("press 4 960 540"));
    // A pixel a line: 55 of them add up to one wheel step, not to 55.
    for (int line = 0; line < 55; ++line) ASSERT_EQ(apply(R"("type":"scroll","x":-0.0025,"y":0)"), true);
    EXPECT_EQ(nextPress(), "press 7 960 540");
    EXPECT_EQ(apply(R"("type":"rightClick")"), true);
    EXPECT_EQ(nextPress(), "press 3 960 540") << "the small deltas made more than one step";
    EXPECT_EQ(apply(R"("type":"move","x":-1,"y":-1)"), true);
    EXPECT_TRUE(recorded("motion 0 0"));
    EXPECT_EQ(apply(R"("type":"hover")"), false);
}

TEST_F(RemoteInputTest, namedCommandAndTextKeysArrive) {
    startSession();
    EXPECT_EQ(apply(R"("type":"key","key":"enter")"), true);
    EXPECT_TRUE(recorded("key Return ctrl=0"));
    EXPECT_EQ(apply(R"("type":"key","key":"paste")"), true);
    EXPECT_TRUE(recorded("key v ctrl=1"));
    EXPECT_EQ(apply(R"("type":"key","key":"pageDown")"), true);
    EXPECT_TRUE(recorded("key Next ctrl=0"));
    EXPECT_EQ(apply(R"("type":"key","key":"launchRocket")"), false);
    EXPECT_EQ(apply(R"("type":"key","key":"office:ab")"), false);

    EXPECT_EQ(apply(R"("type":"text","text":"héllo мир 你好")"), true);
    EXPECT_EQ(typed(12), "héllo мир 你好");

    const std::string tooLong(513, 'a');
    std::string longCluster = "e";
    for (int i = 0; i < 20; ++i) longCluster += "\u0301";  // 21 UTF-16 units in one character
    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"line feed", "a\\nb"},
        {"zero-width joiner", "a\u200db"},
        {"513 bytes", tooLong},
        {"cluster of 21 UTF-16 units", longCluster},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apply(R"("type":"text","text":")" + c.text + "\""), false);
    }
    EXPECT_EQ(apply(R"("type":"text","text":"ok")"), true);
    EXPECT_EQ(typed(2), "ok") << "nothing of the refused texts was typed";
}

TEST_F(RemoteInputTest, switchInputSourceTogglesTheKeyboardGroup) {
    ASSERT_TRUE(runTool("/usr/bin/setxkbmap", {"-display", m_display, "us,ru"}).exitedWith(0));
    startSession();
    EXPECT_EQ(apply(R"("type":"key","key":"office:a")"), true);
    EXPECT_EQ(typed(1), "a");
    EXPECT_EQ(apply(R"("type":"key","key":"switchInputSource")"), true);
    EXPECT_EQ(apply(R"("type":"key","key":"office:a")"), true);
    EXPECT_EQ(apply(R"("type":"key","key":"office:A")"), true);
    EXPECT_EQ(typed(2), "фФ");
    EXPECT_EQ(apply(R"("type":"text","text":"z")"), true) << "Latin text under the Russian group";
    EXPECT_EQ(typed(1), "z");
    EXPECT_EQ(apply(R"("type":"key","key":"switchInputSource")"), true);
    EXPECT_EQ(apply(R"("type":"key","key":"office:s")"), true);
    EXPECT_EQ(typed(1), "s");
}

TEST_F(RemoteInputTest, withoutControlEveryGatedLineIsRefused) {
    startSession({});
    EXPECT_EQ(apply(R"("type":"tap","x":0.5,"y":0.5)"), false);
    EXPECT_EQ(apply(R"("type":"text","text":"a")"), false);
    EXPECT_EQ(apply(R"("type":"mouseUp")"), true);
}

TEST_F(RemoteInputTest, keyframeNeedsNoSeqAndLongLinesInSeparateChunksAreFine) {
    startSession();
    ASSERT_TRUE(m_viewcaster->write("{\"type\":\"keyframe\"}\n"));
    const std::string padding(1440, 'p');
    for (int seq : {1, 2}) {
        ASSERT_TRUE(
            m_viewcaster->write(R"({"type":"hover","seq":)" + std::to_string(seq) + R"(,"pad":")" + padding + "\"}\n"));
        const auto reply = nextMessage(*m_viewcaster, 5s);
        ASSERT_TRUE(reply);
        EXPECT_EQ(json::dump(*reply), R"({"ok":false,"seq":)" + std::to_string(seq) + R"(,"type":"input"})");
    }
}

// Input that ends the session: one "stopped" with "DESKTOP_STOPPED", and the process exits.
TEST_F(RemoteInputTest, malformedInputStopsTheSession) {
    std::string overlong;
    while (overlong.size() <= 2048)
        overlong += R"({"type":"mouseUp","seq":1})"
                    "\n";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"line without seq", R"({"type":"tap","x":0.5,"y":0.5})"
                             "\n"},
        {"empty line", "\n"},
        {"object without type", "{}\n"},
        {"wrong type of seq", R"({"type":"tap","seq":"1"})"
                              "\n"},
        {"more than 2048 buffered bytes", overlong},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto viewcaster = startViewcaster({"--control"});
        const auto ready = nextMessage(*viewcaster);
        ASSERT_TRUE(ready);
        ASSERT_TRUE(viewcaster->write(c.bytes));
        const auto stopped = nextMessage(*viewcaster, 5s);
        ASSERT_TRUE(stopped);
        EXPECT_EQ(json::dump(*stopped), R"({"reason":"DESKTOP_STOPPED","type":"stopped"})");
        EXPECT_EQ(viewcaster->waitExit(1s), 0);
    }
}

}  // namespace
}  // namespace vessik::test
