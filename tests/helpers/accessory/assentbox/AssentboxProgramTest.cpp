/*
 * Runs the built assentbox programs as child processes and compares their exit status, standard
 * output and standard error with exact text. A test writes a request into a RequestFolder, starts
 * a program with startConsent and collects its end with finish. The window tests also need a
 * PrivateDisplay first, because the child finds its X server through DISPLAY; open then waits for
 * the window and its button places, and the test acts on it through xdotool. The shipped program
 * runs only where no window is expected, while the window tests use the variant.
 */
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ConsentHarness.h"
#include "common/UniqueFd.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Both texts are pasted unchanged into record and compared byte by byte, so their keys stay sorted
// and without spaces.
const std::string kAllSeen = R"({"active":true,"activeSpace":true,"key":true,"onScreen":true,"visible":true})";
const std::string kNoneSeen = R"({"active":false,"activeSpace":false,"key":false,"onScreen":false,"visible":false})";

// Builds the expected output with sorted keys, no spaces and no line end. The nonce is kNonce even
// where the request file holds another one, so the "other nonce" row below also checks that the
// answer carries the nonce of the command line.
std::string record(const std::string& choice, bool interaction, bool presented, const std::string& visibility) {
    return R"({"choice":")" + choice + R"(","interactionVerified":)" + (interaction ? "true" : "false") +
           R"(,"presented":)" + (presented ? "true" : "false") +
           R"(,"protocol":"vessik.halk-owner-confirmation.v2","requestNonce":")" + kNonce + R"(","visibility":)" +
           visibility + "}";
}

// finish fills these by position, so the order of the fields matters.
struct Ended {
    int status = -1;
    std::string out;
    std::string err;
};

// The default limit of 70 s is longer than the 60 s a deadline may lie ahead, so even a window
// nobody answers should end by itself within it. A missed limit is recorded as a failure, and the
// output gathered so far is still returned for the comparisons.
Ended finish(SpawnedProcess& process, std::chrono::milliseconds limit = 70s) {
    EXPECT_TRUE(process.finish(limit));
    return {process.exitStatus(), process.out(), process.err()};
}

// ---- the shipped program, no display needed ----

TEST(AssentboxProgram, aWrongCommandLineExitsTwoWithNothingWritten) {
    RequestFolder folder;
    // The request itself is valid, so a status of 2 can come only from the command line.
    folder.write(requestText(accessRequest(), nowMs() + 30000));
    const std::string path = folder.path();
    // Covers no words, a missing pair, a word too many, the pairs swapped, nonces of 63 and 65
    // digits, capitals in a nonce of the right length, and the "=" spelling. The two "=" rows
    // still hold four words, so counting words is not enough to refuse them.
    const std::vector<std::vector<std::string>> table = {
        {},
        {"--request", path},
        {"--request", path, "--nonce", kNonce, "extra"},
        {"--nonce", kNonce, "--request", path},
        {"--request", path, "--nonce", kNonce.substr(1)},
        {"--request", path, "--nonce", kNonce + "0"},
        {"--request", path, "--nonce", "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
        {"--request=" + path, "--nonce", kNonce, ""},
        {"--request", path, "--nonce=", kNonce},
    };
    for (const auto& arguments : table) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        for (const char* program : {"assentbox", "assentbox_test_variant"}) {
            // The empty row arrives as a set optional holding no words, so startConsent does not
            // put its default words in its place.
            auto process = startConsent(program, folder, {}, arguments);
            const auto ended = finish(*process, 10s);
            EXPECT_EQ(ended.status, 2);
            EXPECT_EQ(ended.out, "");
            EXPECT_EQ(ended.err, "");
        }
    }
}

TEST(AssentboxProgram, withoutAConsoleSessionTheRequestFileIsNeverOpened) {
    // Root is never the console user, and without logind nobody is: either way the answer comes
    // before the file is touched.
    RequestFolder folder;
    // A valid request, so that nothing but the missing console can decide the answer.
    folder.write(requestText(accessRequest(), nowMs() + 30000));
    // Without IN_NONBLOCK the read at the end would wait forever in the good case, where no event
    // is queued.
    const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    // The watch is added after the write, because writing the file opens it too and would leave an
    // event of the test's own.
    ASSERT_GE(::inotify_add_watch(watch.get(), folder.path().c_str(), IN_OPEN | IN_ACCESS), 0);

    // startConsent names the console marker to this program too, and the marker exists. The
    // expected answer is still console_unavailable, so the marker must have no effect here.
    auto process = startConsent("assentbox", folder);
    const auto ended = finish(*process, 10s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, record("console_unavailable", false, false, kNoneSeen));
    EXPECT_EQ(ended.err, "");
    char events[4096];
    // A negative result means that the queue is empty: the file was neither opened nor read while
    // the program ran.
    EXPECT_LT(::read(watch.get(), events, sizeof events), 0) << "the request file was opened";
}

// Searches the bytes of the executable for the names of the test switches, since a switch that is
// compiled in leaves its name there as a string.
TEST(AssentboxProgram, theShippedProgramCarriesNoTestSeam) {
    std::ifstream in(builtProgram("assentbox"), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be read gives an empty string, in which no word is found, and the loop
    // below would pass without checking anything.
    ASSERT_FALSE(bytes.empty());
    for (const char* word : {"VESSIK_TEST", "TRUST_XTEST", "CONSOLE_FILE"})
        EXPECT_EQ(bytes.find(word), std::string::npos) << word;
    // The counter-check: the same search does find a switch name in the variant, so finding none
    // above means something.
    std::ifstream variantIn(builtProgram("assentbox_test_variant"), std::ios::binary);
    const std::string variant((std::istreambuf_iterator<char>(variantIn)), std::istreambuf_iterator<char>());
    EXPECT_NE(variant.find("VESSIK_TEST_CONSOLE_FILE"), std::string::npos);
}

// ---- the test variant: start-up rules ----

TEST(AssentboxStartUp, anUnsafeOrInvalidRequestFileGivesInvalidRequest) {
    // One deadline 30 s ahead serves the rows that must fail for another reason than time.
    const int64_t later = nowMs() + 30000;
    // Each row prepares a folder that is wrong in one way. The console marker is present in all of
    // them, so the program gets as far as the request file.
    const struct {
        const char* why;
        std::function<void(const RequestFolder&)> prepare;
    } table[] = {
        {"mode 0644", [&](const RequestFolder& f) { f.write(requestText(accessRequest(), later), 0644); }},
        {"missing", [](const RequestFolder&) {}},
        {"a second link",
         [&](const RequestFolder& f) {
             f.write(requestText(accessRequest(), later));
             // A second name raises the link count of the request file to two; its content and
             // mode stay valid.
             fs::create_hard_link(f.path(), f.folder().file("other"));
         }},
        {"a symbolic link",
         [&](const RequestFolder& f) {
             // The target is a valid private file in the same folder, so the link is the only
             // thing wrong.
             const auto real = f.folder().write("real.json", requestText(accessRequest(), later));
             fs::create_symlink(real, f.path());
         }},
        {"parent 0750",
         [&](const RequestFolder& f) {
             f.write(requestText(accessRequest(), later));
             ::chmod(f.folder().path().c_str(), 0750);
         }},
        {"8,193 bytes",
         [&](const RequestFolder& f) {
             std::string text = requestText(accessRequest(), later);
             // JSON allows blanks after the closing brace, so the padded text still parses and
             // only its size, one byte over 8192, is wrong.
             f.write(text + std::string(8193 - text.size(), ' '));
         }},
        {"empty", [](const RequestFolder& f) { f.write(""); }},
        {"other nonce",
         [&](const RequestFolder& f) { f.write(requestText(accessRequest(), later, std::string(64, 'b'))); }},
        {"a key twice",
         [&](const RequestFolder& f) {
             std::string text = requestText(accessRequest(), later);
             // Position 1 is just behind the opening brace. The right protocol value therefore
             // comes last, and a parser that keeps the last of two equal keys would accept the
             // text.
             text.insert(1, R"("protocol":"other",)");
             f.write(text);
         }},
        {"deadline past", [](const RequestFolder& f) { f.write(requestText(accessRequest(), nowMs() - 1)); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.why);
        // A new folder for each row keeps links, modes and files of one row out of the next.
        RequestFolder folder;
        row.prepare(folder);
        auto process = startConsent("assentbox_test_variant", folder);
        const auto ended = finish(*process, 10s);
        EXPECT_EQ(ended.status, 0);
        EXPECT_EQ(ended.out, record("invalid_request", false, false, kNoneSeen));
        EXPECT_EQ(ended.err, "");
        ::chmod(folder.folder().path().c_str(), 0700);
    }
}

// Console and request are wrong at the same time, so the answer shows which of the two is looked
// at first.
TEST(AssentboxStartUp, theConsoleComesBeforeTheRequest) {
    RequestFolder folder;
    folder.write("not even JSON");
    fs::remove(folder.consoleMarker());
    auto process = startConsent("assentbox_test_variant", folder);
    EXPECT_EQ(finish(*process, 10s).out, record("console_unavailable", false, false, kNoneSeen));
}

// ---- the window, under a window manager ----

class ConsentWindow : public ::testing::Test {
protected:
    // Skips where the tools are missing. The display is made here, before any test body can start
    // a program that needs DISPLAY.
    void SetUp() override {
        if (::access("/usr/bin/openbox", X_OK) != 0 || ::access("/usr/bin/xdotool", X_OK) != 0)
            GTEST_SKIP() << "openbox and xdotool are needed";
        m_display = std::make_unique<PrivateDisplay>(PrivateDisplay::Manager::openbox);
        ASSERT_TRUE(m_display->ready());
    }

    // Starts the variant on a valid request and waits for its window.
    void open(int64_t deadlineAhead = 30000, std::vector<std::string> environment = {}) {
        // The request must be in place before the program starts; the deadline counts from this
        // moment, so the start-up time is taken from it.
        m_folder.write(requestText(accessRequest(), nowMs() + deadlineAhead));
        m_process = startConsent("assentbox_test_variant", m_folder, std::move(environment));
        auto window = waitForWindow(*m_process, m_folder);
        ASSERT_TRUE(window.has_value()) << m_process->out();
        m_window = window->first;
        m_places = window->second;
        // Let a few ticks observe the window.
        m_process->runUntil([] { return false; }, 600ms);
    }

    // Declared before m_process and therefore destroyed after it, so the X server normally
    // outlives the program that draws on it.
    std::unique_ptr<PrivateDisplay> m_display;
    RequestFolder m_folder;
    std::unique_ptr<SpawnedProcess> m_process;
    std::string m_window;
    ButtonPlaces m_places;
};

// A cancelled answer has interactionVerified false although a key was pressed; in these tests only
// a confirmed one has it true.
TEST_F(ConsentWindow, returnCancelsAndTheResultTellsWhatWasSeen) {
    open();
    ASSERT_TRUE(pressKeys(*m_process, m_window, "Return"));
    const auto ended = finish(*m_process);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, record("cancelled", false, true, kAllSeen));
    EXPECT_EQ(ended.err, "");
}

TEST_F(ConsentWindow, theCloseButtonCancels) {
    open();
    // The key goes through the window manager, which by openbox's default bindings turns it into a
    // close request. --sync waits until the window is active, so that the key does not reach
    // another one.
    ASSERT_TRUE(xdotool("windowactivate --sync " + m_window + " key alt+F4"));
    EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
}

TEST_F(ConsentWindow, aClickOnCancelCancels) {
    open();
    // This click is made by xdotool as well, yet it counts: the rule about XTEST clicks holds for
    // Confirm and not for Cancel.
    clickInside(m_window, m_places.cancel);
    EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
}

TEST_F(ConsentWindow, cancelComesFirstAndConfirmSitsToItsRight) {
    open();
    // Places are x, y, width, height. The right edge of Cancel must lie left of Confirm's x, and
    // equal y values put both on one row.
    EXPECT_LT(m_places.cancel[0] + m_places.cancel[2], m_places.confirm[0]);
    EXPECT_EQ(m_places.cancel[1], m_places.confirm[1]);
    // Tab and Space reach only Cancel: Confirm takes no keyboard focus.
    ASSERT_TRUE(pressKeys(*m_process, m_window, "Tab Tab Tab space"));
    EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
}

TEST_F(ConsentWindow, aClickMadeThroughXtestDoesNotConfirm) {
    open();
    clickInside(m_window, m_places.confirm);
    // The second click hits a window that has already taken one, and must not confirm either.
    clickInside(m_window, m_places.confirm);
    // Gives a wrong confirmation time to show up; without the pause the checks below could run
    // before the program has handled the clicks.
    m_process->runUntil([] { return false; }, 1s);
    EXPECT_FALSE(m_process->poll()) << m_process->out();
    EXPECT_EQ(m_process->out(), "");
    // Return still cancels, so the window stayed usable after the clicks that did not count.
    ASSERT_TRUE(pressKeys(*m_process, m_window, "Return"));
    EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
}

TEST_F(ConsentWindow, aClickThatCountsConfirms) {
    // Only the test variant can be told to take XTEST clicks for a person's.
    open(30000, {"VESSIK_TEST_TRUST_XTEST=1"});
    // The same click as in the test above; only the environment entry differs.
    clickInside(m_window, m_places.confirm);
    const auto ended = finish(*m_process);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, record("confirmed", true, true, kAllSeen));
}

TEST_F(ConsentWindow, theDeadlineEndsASeenWindowWithTimeout) {
    // Taken before the deadline is worked out, so the measured time cannot come out shorter
    // because of the start-up.
    const auto started = Clock::now();
    m_folder.write(requestText(accessRequest(), nowMs() + 4000));
    m_process = startConsent("assentbox_test_variant", m_folder);
    const auto ended = finish(*m_process);
    EXPECT_EQ(ended.out, record("timeout", false, true, kAllSeen));
    // 100 ms under the 4 s, because the deadline is in wall-clock milliseconds and this span is
    // measured with the steady clock.
    EXPECT_GE(Clock::now() - started, 3900ms);
}

TEST_F(ConsentWindow, theSameBytesRewrittenKeepTheWindowUp) {
    open();
    const std::string text = [&] {
        std::ifstream in(m_folder.path());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    // write renames a new file over the old one, so the file on disk is another one while its
    // bytes are the same.
    m_folder.write(text);
    m_process->runUntil([] { return false; }, 800ms);
    EXPECT_FALSE(m_process->poll());
    ASSERT_TRUE(pressKeys(*m_process, m_window, "Return"));
    EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
}

TEST_F(ConsentWindow, aChangedRequestOrALostConsoleRetiresTheWindow) {
    // Each change is made while the window is up.
    const struct {
        const char* why;
        std::function<void(const RequestFolder&)> change;
    } table[] = {
        {"one byte changed",
         [](const RequestFolder& f) {
             std::ifstream in(f.path());
             std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
             // Replaces the closing brace, so the length stays the same and only the content can
             // give the change away.
             text.back() = ' ';
             f.write(text);
         }},
        {"deleted", [](const RequestFolder& f) { fs::remove(f.path()); }},
        {"mode 0644", [](const RequestFolder& f) { ::chmod(f.path().c_str(), 0644); }},
        {"console lost", [](const RequestFolder& f) { fs::remove(f.consoleMarker()); }},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.why);
        // Puts back what the row before has changed: a request file that exists with mode 0600,
        // and the console marker.
        m_folder.write("", 0600);
        m_folder.folder().write("console", "");
        ::unlink(m_folder.layoutFile().c_str());
        // open takes the existence of the layout file as the sign that the window is up, so the
        // file of the row before had to go first.
        open();
        row.change(m_folder);
        const auto before = Clock::now();
        const auto ended = finish(*m_process, 10s);
        // Two seconds is far below the 30 s deadline, so the end came from the change and not from
        // time running out.
        EXPECT_LT(Clock::now() - before, 2s);
        EXPECT_EQ(ended.out, record("retired", false, true, kAllSeen));
    }
}

TEST_F(ConsentWindow, aLostDisplayRetiresTheRequestWithWhatWasSeen) {
    open();
    // The window has been observed already, so the record must keep those observations after the
    // server is gone, and the program must still exit 0.
    m_display->loseServer();
    const auto ended = finish(*m_process, 10s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, record("retired", false, true, kAllSeen));
    EXPECT_EQ(ended.err, "");
}

TEST(ConsentWindowUnseen, aWindowNeverMappedIsBroughtForwardOnceMoreThenEndsAsNotPresented) {
    if (::access("/usr/bin/xdotool", X_OK) != 0) GTEST_SKIP() << "xdotool is needed";
    PrivateDisplay display(PrivateDisplay::Manager::neverMaps);
    ASSERT_TRUE(display.ready());
    RequestFolder folder;
    // Five seconds leave room for the re-activation at 2.5 s. The end is not_presented, whereas a
    // window that was seen ends with timeout.
    folder.write(requestText(accessRequest(), nowMs() + 5000));
    // The re-activation is due 2.5 s after the window was put up, which is after this moment and
    // before the first request (showing a window first takes a while on a busy machine).
    const auto launched = Clock::now();
    auto process = startConsent("assentbox_test_variant", folder);
    std::vector<Clock::time_point> requests;
    process->runUntil(
        [&] {
            // Collected on each round of the wait, because a request is stamped when it is read;
            // reading them all at the end would give nearly equal times.
            display.collectActivationRequests(requests);
            return process->exited();
        },
        20s);
    const auto ended = finish(*process, 5s);
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.out, record("not_presented", false, false, kNoneSeen));
    // One request when the window is put up, and the single re-activation 2.5 s later.
    ASSERT_EQ(requests.size(), 2u);
    // Read times, which are never before the send times.
    EXPECT_GE(requests[1] - launched, 2500ms);
    // 2.5 s plus one second of slack for a busy machine.
    EXPECT_LT(requests[1] - requests[0], 3500ms);
}

// Pictures of the window in both interface languages; its texts are Chinese in both.
TEST_F(ConsentWindow, screenshotsInBothLanguages) {
    // Two levels up from the program: /b/tools/windowshot gives /b.
    const std::string buildDir = fs::path(builtProgram("windowshot")).parent_path().parent_path();
    for (const char* language : {"zh_CN.UTF-8", "en_US.UTF-8"}) {
        SCOPED_TRACE(language);
        ::unlink(m_folder.layoutFile().c_str());
        // LC_ALL is set too because it overrides LANG, and one inherited from the caller would
        // otherwise win.
        open(30000, {std::string("LANG=") + language, std::string("LC_ALL=") + language});
        clickInside(m_window, m_places.confirm);  // shows the hint of a click that did not count
        m_process->runUntil([] { return false; }, 500ms);
        // The first two letters name the picture, so zh_CN.UTF-8 gives assentbox-consent-zh.png.
        const std::string picture = buildDir + "/assentbox-consent-" + std::string(language).substr(0, 2) + ".png";
        const std::string shot = builtProgram("windowshot") + " " + m_window + " '" + picture + "'";
        EXPECT_EQ(std::system(shot.c_str()), 0) << shot;
        EXPECT_TRUE(fs::exists(picture));
        EXPECT_FALSE(m_process->poll()) << m_process->out();
        clickInside(m_window, m_places.cancel);
        EXPECT_EQ(finish(*m_process).out, record("cancelled", false, true, kAllSeen));
    }
}

}  // namespace
}  // namespace vessik::test
