#include "common/JsonLine.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "common/StrictJson.h"

namespace vessik {
namespace {

using namespace std::string_literals;

TEST(JsonLineEscape, escapesQuoteBackslashAndControlBytesOnly) {
    const struct {
        std::string raw;
        std::string escaped;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"a\\b", "a\\\\b"},
        {"a/b", "a/b"},
        {"\n\r\t", "\\u000a\\u000d\\u0009"},
        {"\x00\x1f"s, "\\u0000\\u001f"},
        {"\x1b[0m", "\\u001b[0m"},
        {"\x7f", "\x7f"},
        {"中文", "中文"},
        {"\xFF\xC0", "\xFF\xC0"},  // bytes pass through unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.raw));
        EXPECT_EQ(JsonLine::escape(c.raw), c.escaped);
        EXPECT_EQ(JsonLine::quote(c.raw), '"' + c.escaped + '"');
    }
}

TEST(JsonLineText, keepsInsertionOrderAndTypes) {
    JsonLine nested;
    nested.add("pid", 42).add("ok", true);
    JsonLine line;
    line.add("status", "IDLE")
        .add("count", int64_t{-7})
        .add("big", uint64_t{18446744073709551615u})
        .add("flag", false)
        .addNull("none")
        .addRaw("child", nested.text())
        .add("path", std::string_view("/tmp/a \"b\""));
    const std::string text = line.text();
    EXPECT_EQ(text, R"({"status":"IDLE","count":-7,"big":18446744073709551615,"flag":false,"none":null,)"
                    R"("child":{"pid":42,"ok":true},"path":"/tmp/a \"b\""})");
    // What we write, the strict reader takes back.
    const auto parsed = json::parseObject(text);
    EXPECT_EQ(json::requireString(parsed, "path"), "/tmp/a \"b\"");
    EXPECT_EQ(json::asUInt64(parsed["big"], "big"), 18446744073709551615u);
    EXPECT_EQ(JsonLine().text(), "{}");
}

TEST(JsonLineText, arrayJoinsEncodedValuesInOrder) {
    const struct {
        std::vector<std::string> values;
        const char* text;
    } cases[] = {
        {{}, "[]"},
        {{JsonLine().add("a", 1).text()}, R"([{"a":1}])"},
        {{JsonLine().add("a", 1).text(), "null", JsonLine::quote("x")}, R"([{"a":1},null,"x"])"},
    };
    for (const auto& c : cases) EXPECT_EQ(JsonLine::array(c.values), c.text);
}

TEST(JsonLineText, controlBytesInKeysAndValuesStayParseable) {
    JsonLine line;
    line.add("k\n", "v\x01\"\\");
    const auto parsed = json::parseObject(line.text());
    EXPECT_EQ(json::requireString(parsed, "k\n"), "v\x01\"\\");
}

std::string drain(int fd) {
    std::string all;
    char buffer[1 << 14];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            all.append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            return all;
        }
    }
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return bytes;
}

TEST(JsonLineWrite, writeLineAppendsOneLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    EXPECT_TRUE(writeLine(fds[1], "{\"a\":1}"));
    EXPECT_TRUE(writeLine(fds[1], ""));
    ::close(fds[1]);
    EXPECT_EQ(drain(fds[0]), "{\"a\":1}\n\n");
    ::close(fds[0]);
}

TEST(JsonLineWrite, failsOnBadDescriptorOrClosedReader) {
    EXPECT_FALSE(writeAll(-1, "x"));
    EXPECT_TRUE(writeAll(-1, ""));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    struct sigaction ignore{};
    struct sigaction previous{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
    EXPECT_FALSE(writeLine(fds[1], "lost"));
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(fds[1]);
}

TEST(JsonLineWrite, completesOnFullNonBlockingPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    const int readFlags = ::fcntl(fds[0], F_GETFL);
    ASSERT_EQ(::fcntl(fds[0], F_SETFL, readFlags & ~O_NONBLOCK), 0);
    const std::string bytes = pattern(3 * 1024 * 1024 + 17);
    std::string received;
    std::thread reader([&] { received = drain(fds[0]); });
    EXPECT_TRUE(writeAll(fds[1], bytes));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

void noteSignal(int) {}

// A timer interrupts the blocked write over and over: each interruption is either EINTR or a
// short write, and both must be resumed without losing or repeating bytes.
TEST(JsonLineWrite, resumesAfterSignalsInterruptTheWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigset_t previousMask;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &alarm, &previousMask), 0);
    std::string received;
    std::thread reader([&] {
        // A reader that pauses keeps the pipe full: the writer blocks with nothing written (EINTR)
        // or part written (short count) when the timer fires.
        std::string all;
        char buffer[4096];
        std::size_t sincePause = 0;
        for (;;) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
            sincePause += static_cast<std::size_t>(n);
            if (sincePause >= 128 * 1024) {
                sincePause = 0;
                ::usleep(2000);
            }
        }
        received = std::move(all);
    });
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr), 0);

    struct sigaction action{};
    struct sigaction previousAction{};
    action.sa_handler = noteSignal;  // no SA_RESTART: write returns early
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previousAction), 0);
    itimerval every{{0, 300}, {0, 300}};
    ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);

    const std::string bytes = pattern(4 * 1024 * 1024 + 3);
    const bool ok = writeAll(fds[1], bytes);

    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    ::sigaction(SIGALRM, &previousAction, nullptr);
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    EXPECT_TRUE(ok);
    EXPECT_TRUE(received == bytes) << "received " << received.size() << " of " << bytes.size() << " bytes";
}

}  // namespace
}  // namespace vessik
