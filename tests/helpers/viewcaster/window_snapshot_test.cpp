/*
 * Checks which windows may be shared and what a picture of one looks like when sent. The rule
 * tests call the allow, launch-time and size functions directly with hand-made values and start no
 * other process. The later tests run the built viewcaster as a child, answer its consent alert
 * with typed keys, and read frames from its output: either a JSON message saying why it stopped,
 * or a JSON window header followed by a JPEG. An alert must be on screen before keys are typed or
 * the window is closed, and frames are read in the order they were sent, since each read consumes
 * one.
 */
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "common/StrictJson.h"
#include "helpers/viewcaster/WindowCapture.h"
#include "helpers/viewcaster/WindowSnapshot.h"
#include "helpers/viewcaster/WindowTargets.h"
#include "helpers/viewcaster/WindowManagerFixture.h"

namespace vessik::test {
namespace {

constexpr const char* kAlertTitle = "允许 Dorvo 识别一个窗口？";

// Pixels are packed as three bytes each, row after row with no padding between rows. Both the
// buffer size in decodeJpeg and the index in at() depend on that layout.
struct DecodedJpeg {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // The pixel must lie inside the picture. In a picture 1200 wide, (5, 5) starts at byte (5 *
    // 1200 + 5) * 3 = 18015. Casting y first makes the whole product std::size_t rather than int.
    std::array<int, 3> at(int x, int y) const {
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Gives nullopt when either the header or the pixel data cannot be decoded, so a test can assert
// on the result before it looks at any pixel. Both failures fall through to the one tjDestroy
// call, so the decoder is released on every return.
std::optional<DecodedJpeg> decodeJpeg(const std::vector<std::uint8_t>& jpeg) {
    tjhandle decoder = tjInitDecompress();
    DecodedJpeg image;
    int subsampling = 0, colourspace = 0;
    std::optional<DecodedJpeg> result;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &image.width, &image.height, &subsampling,
                            &colourspace) == 0) {
        // The size is known only once the header has been read, and tjDecompress2 writes into
        // memory the caller provides. A 1200 x 900 picture needs 3,240,000 bytes.
        image.rgb.resize(std::size_t(image.width) * image.height * 3);
        // The 0 after the width is the row pitch: it tells TurboJPEG that rows are width * 3 bytes
        // long, without padding, as at() expects.
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), image.rgb.data(), image.width, 0, image.height, TJPF_RGB,
                          0) == 0) {
            result = std::move(image);
        }
    }
    tjDestroy(decoder);
    return result;
}

// A refusal can come from any one of the identity fields. The "Tool" case has a harmless
// identifier and name and is refused for a folder in its executable path, while Terminal is
// refused with no path at all.
TEST(WindowTargetRulesTest, theDenyListRefusesByIdentifierNameDesktopFileOrPath) {
    const struct {
        std::string bundleID, name;
        std::optional<std::string> desktopFile, executable;
        bool allowed;
    } cases[] = {
        {"com.example.editor", "Editor", std::nullopt, "/usr/bin/editor", true},
        {"clash-verge", "CLASH Verge", std::nullopt, "/usr/bin/clash-verge", false},
        {"com.example.tool", "Tool", std::nullopt, "/opt/My Proxy Tools/tool", false},
        {"com.apple.Terminal", "Terminal", std::nullopt, std::nullopt, false},
        {"org.gnome.Terminal", "Gnome-terminal", "org.gnome.Terminal", "/usr/libexec/gnome-terminal-server", false},
        {"Alacritty", "Alacritty", std::nullopt, "/usr/bin/alacritty", false},
        {"org.keepassxc.KeePassXC", "KeePassXC", std::nullopt, "/usr/bin/keepassxc", false},
        {"polkit-gnome-authentication-agent-1", "Polkit", std::nullopt, std::nullopt, false},
        {"org.gnome.Settings", "Gnome-control-center", "org.gnome.Settings", std::nullopt, false},
        {"viewcaster", "viewcaster", std::nullopt,
         "/opt/Vessik Connector.app/Contents/Resources/runtime/connector/native/viewcaster", false},
        {"com.tesmor.vessik.connector", "Vessik Connector", std::nullopt, std::nullopt, false},
        {"app.dorvo.desktop", "Dorvo", std::nullopt, std::nullopt, false},
        // Only the accessibility sharing refuses a mere "password" in the name.
        {"com.example.passwords-helper", "Password Helper", std::nullopt, "/usr/bin/pwhelper", true},
    };
    for (const auto& c : cases) {
        // Names the failing row, since the expectation below has the same source line for all of
        // them.
        SCOPED_TRACE(c.bundleID);
        RunningApplication application;
        application.bundleID = c.bundleID;
        application.localizedName = c.name;
        application.bundlePath = c.desktopFile;
        application.executablePath = c.executable;
        EXPECT_EQ(windowTargetAllowed(application, c.bundleID), c.allowed);
    }
}

// A baseline that windowAXEligible accepts when given an ordinary identifier and name. Tests
// change one property at a time, so a refusal can be put down to that property.
RunningApplication regularApplication(std::string bundleID, std::string name) {
    RunningApplication application;
    // Any pid other than the test's own will do, because an application with the caller's own pid
    // is refused. No process with this number has to exist.
    application.pid = ::getpid() + 1;
    application.bundleID = std::move(bundleID);
    application.localizedName = std::move(name);
    application.executablePath = "/usr/bin/app";
    application.launchMs = 1'700'000'000'000;
    application.regular = true;
    return application;
}

// This rule is stricter than windowTargetAllowed: the password helper passes there and is refused
// here. Identifiers with a space, with no characters or with 256 characters are refused too, as
// are the caller's own process, an application that is not regular and one with no launch time.
TEST(WindowTargetRulesTest, accessibilitySharingAlsoRefusesSensitiveNamesAndOddIdentifiers) {
    EXPECT_TRUE(windowAXEligible(regularApplication("com.example.editor", "Editor")));
    EXPECT_FALSE(windowAXEligible(regularApplication("com.example.passwords-helper", "Password Helper")));
    EXPECT_FALSE(windowAXEligible(regularApplication("com.example.vault", "我的密码")));
    EXPECT_FALSE(windowAXEligible(regularApplication("com.example editor", "Editor")));
    EXPECT_FALSE(windowAXEligible(regularApplication("", "Editor")));
    EXPECT_FALSE(windowAXEligible(regularApplication(std::string(256, 'a'), "Editor")));
    EXPECT_FALSE(windowAXEligible(regularApplication("org.gnome.Terminal", "Terminal")));
    auto self = regularApplication("com.example.editor", "Editor");
    self.pid = ::getpid();
    EXPECT_FALSE(windowAXEligible(self));
    auto hidden = regularApplication("com.example.editor", "Editor");
    hidden.regular = false;
    EXPECT_FALSE(windowAXEligible(hidden));
    auto undated = regularApplication("com.example.editor", "Editor");
    undated.launchMs.reset();
    EXPECT_FALSE(windowAXEligible(undated));
}

// Each refused candidate is a copy of the remembered application with one field changed, so launch
// time, executable path and bundle path must each agree on their own. A missing candidate is
// refused, and so is an identical one when the last argument is false.
TEST(WindowTargetRulesTest, aRememberedApplicationIsLiveOnlyWhileItIsTheSameProcess) {
    const auto remembered = regularApplication("com.example.editor", "Editor");
    EXPECT_TRUE(windowAXLiveApp(remembered, remembered, true));
    EXPECT_FALSE(windowAXLiveApp(remembered, remembered, false));
    EXPECT_FALSE(windowAXLiveApp(remembered, std::nullopt, true));
    auto reused = remembered;
    reused.launchMs = *remembered.launchMs + 10;  // another process with the same id
    EXPECT_FALSE(windowAXLiveApp(remembered, reused, true));
    auto moved = remembered;
    moved.executablePath.reset();
    EXPECT_FALSE(windowAXLiveApp(remembered, moved, true));
    auto renamed = remembered;
    renamed.bundlePath = "com.example.editor";
    EXPECT_FALSE(windowAXLiveApp(remembered, renamed, true));
}

// The difference must be strictly less than 2 ms in either direction, and the identifier must
// match including its case. An application without a launch time matches nothing, not even with
// the right identifier.
TEST(WindowTargetRulesTest, aLaunchTimeMatchesWithinTwoMilliseconds) {
    RunningApplication application;
    application.bundleID = "fixture.app";
    application.launchMs = 1'700'000'000'000.5;
    EXPECT_TRUE(launchMatches(application, "fixture.app", 1'700'000'000'002));   // 1.5 ms away
    EXPECT_FALSE(launchMatches(application, "fixture.app", 1'699'999'999'998));  // 2.5 ms away
    application.launchMs = 1'700'000'000'000;
    EXPECT_FALSE(launchMatches(application, "fixture.app", 1'700'000'000'002));  // exactly 2 ms
    EXPECT_FALSE(launchMatches(application, "Fixture.app", 1'700'000'000'000));
    application.launchMs.reset();
    EXPECT_FALSE(launchMatches(application, "fixture.app", 1'700'000'000'000));
}

TEST(WindowSnapshotSizeTest, scalesTheLongerSideToAtMost1600AndSmallWindowsByOneAndAHalf) {
    EXPECT_EQ(WindowCapture::scaledSize(800, 600), std::make_pair(1200, 900));
    EXPECT_EQ(WindowCapture::scaledSize(3200, 1800), std::make_pair(1600, 900));
    EXPECT_EQ(WindowCapture::scaledSize(1, 1), std::make_pair(2, 2));
    // Labels count from 1 while the index counts from 0. An empty title gets a placeholder, and a
    // long one is cut to 90 characters, not counting the number in front.
    EXPECT_EQ(WindowSnapshot::choiceLabel(0, ""), "1 · 无标题");
    EXPECT_EQ(WindowSnapshot::choiceLabel(31, std::string(100, 'a')), "32 · " + std::string(90, 'a'));
    const auto header = WindowSnapshot::header(12, "fixture.app", 1, 7, std::string(200, 'b'), 2, 2);
    ASSERT_TRUE(header);
    // The quotes on both sides of the 180 letters make this an exact length check: a title cut at
    // 181 would not match.
    EXPECT_NE(header->find("\"title\":\"" + std::string(180, 'b') + "\""), std::string::npos);
}

// Even when no target can be looked up, the program answers with one well-formed message and exits
// with 0. The payload is compared as text, so the order of the JSON fields counts as well.
TEST(WindowSnapshotWithoutDisplayTest, findsNoConsoleAndReportsATargetChange) {
    Child snapshot(builtProgram("viewcaster"), {"--window-snapshot", "12", "any bundle", "1"}, {"DISPLAY="});
    const auto frame = readFrame(snapshot.output());
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::string(frame->payload.begin(), frame->payload.end()),
              R"({"type":"stopped","reason":"WINDOW_TARGET_CHANGED"})");
    EXPECT_EQ(snapshot.waitExit(std::chrono::seconds(10)), 0);
}

class WindowTargetsTest : public WindowManagerTest {};

// The identifier comes from a different place for each kind of window: the GTK one is used as
// given, the KDE desktop file path is reduced to "org.kde.kate", and a window with neither falls
// back to its class, such as "Gimp".
TEST_F(WindowTargetsTest, listsApplicationsAndWindowsWithTheirIdentifiersFromTheClientList) {
    auto gtk = openWindow("gtk", "org.example.Notes", "notes", "Shopping list", 300, 200, "ff0000");
    auto kde = openWindow("kde", "/usr/share/applications/org.kde.kate.desktop", "kate", "Kate", 300, 200, "00ff00");
    auto plain = openWindow("none", "", "Gimp", "Image", 300, 200, "0000ff");
    auto terminal = openWindow("gtk", "org.gnome.Terminal", "Gnome-terminal", "bash", 300, 200, "000000");
    auto palette = openWindow("none", "", "Palette", "Tools", 100, 100, "ffffff", true);

    WindowTargets targets(m_x, m_screen->root);
    const auto applications = targets.applications();
    std::vector<std::pair<pid_t, std::string>> seen;
    for (const auto& application : applications) seen.emplace_back(application.pid, application.bundleID);
    // Compared as a sequence, so the applications must be listed in the order their windows were
    // opened.
    const std::vector<std::pair<pid_t, std::string>> expected{{gtk.pid(), "org.example.Notes"},
                                                              {kde.pid(), "org.kde.kate"},
                                                              {plain.pid(), "Gimp"},
                                                              {terminal.pid(), "org.gnome.Terminal"},
                                                              {palette.pid(), "Palette"}};
    EXPECT_EQ(seen, expected);

    std::vector<std::string> allowed;
    for (const auto& application : applications) {
        if (application.regular && windowTargetAllowed(application, application.bundleID)) {
            allowed.push_back(application.bundleID);
        }
    }
    // The terminal is denied; the palette only skips the taskbar, so it is no regular application.
    EXPECT_EQ(allowed, (std::vector<std::string>{"org.example.Notes", "org.kde.kate", "Gimp"}));

    const auto application = targets.application(gtk.pid());
    ASSERT_TRUE(application);
    EXPECT_TRUE(launchMatches(*application, "org.example.Notes", gtk.launchMs()));
    EXPECT_EQ(application->executablePath, builtProgram("target_test_window"));

    const auto windows = targets.windows();
    const auto notes = std::find_if(windows.begin(), windows.end(), [&](const auto& w) { return w.id == gtk.id; });
    ASSERT_NE(notes, windows.end());
    EXPECT_EQ(notes->title, "Shopping list");
    EXPECT_TRUE(notes->onScreen);
    EXPECT_TRUE(notes->normalLayer);
    EXPECT_EQ(notes->frame.width, 300);
    EXPECT_EQ(notes->frame.height, 200);

    // The pid is noted while the window still holds its process. The same WindowTargets object is
    // then asked again, so it must answer from the current state and not from its earlier listing.
    const pid_t gone = gtk.pid();
    gtk.process.reset();
    EXPECT_FALSE(targets.application(gone));
}

class WindowSnapshotTest : public WindowManagerTest {
protected:
    // The launch time goes on the command line as part of the target's identity. The offset lets a
    // test name the right process with a slightly wrong launch time.
    std::unique_ptr<Child> startSnapshot(const TestWindow& window, const std::string& bundleID,
                                         std::int64_t launchOffset = 0) {
        return startViewcaster({"--window-snapshot", std::to_string(window.pid()), bundleID,
                                std::to_string(window.launchMs() + launchOffset)});
    }

    // Consumes one frame and always gives text, so a failed comparison shows what arrived instead:
    // no frame, a picture, or another reason. Kind 0 is a JSON message.
    static std::string stoppedReason(Child& child) {
        const auto frame = readFrame(child.output());
        if (!frame) return "nothing";
        if (frame->kind != 0) return "a picture";
        const auto message = frame->message();
        return json::requireString(message, "type") + " " + json::requireString(message, "reason");
    }
};

TEST_F(WindowSnapshotTest, sendsTheChosenWindowsExactHeaderAndItsPictureInItsColours) {
    // Another process's window with the same identifier is not offered.
    // Another process's window with the same identifier is not offered.
    auto other = openWindow("gtk", "org.example.Paint", "paint", "Palette", 300, 200, "00ff00");
    // The bytes C3 28 are not valid UTF-8: C3 announces a second byte that 28, an ordinary "(",
    // cannot be. The header must still be valid JSON, so the title is expected with a replacement
    // character followed by the "(".
    auto window = openWindow("gtk", "org.example.Paint", "paint", "Painter \xC3\x28 窗口", 800, 600, "2050c0");
    auto snapshot = startSnapshot(window, "org.example.Paint");
    EXPECT_EQ(alertTitle(), kAlertTitle);
    // Tab moves to the second button and space presses it. Return alone would decline, as the next
    // test shows.
    ASSERT_TRUE(typeIntoAlert(kAlertTitle, {"Tab", "space"}));

    const auto header = readFrame(snapshot->output());
    ASSERT_TRUE(header);
    EXPECT_EQ(header->kind, 0);
    const std::string expected = R"({"type":"window","pid":)" + std::to_string(window.pid()) +
                                 R"(,"bundleId":"org.example.Paint","launchMs":)" + std::to_string(window.launchMs()) +
                                 R"(,"windowId":)" + std::to_string(window.id) +
                                 R"(,"title":"Painter �( 窗口","width":1200,"height":900})";
    EXPECT_EQ(std::string(header->payload.begin(), header->payload.end()), expected);

    const auto picture = readFrame(snapshot->output());
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->kind, 3);
    const auto image = decodeJpeg(picture->payload);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1200);
    EXPECT_EQ(image->height, 900);
    // The centre and two opposite corners, a few pixels in, show that the window fills the whole
    // picture. The colour is only compared approximately because JPEG is lossy.
    for (const auto& [x, y] : {std::pair{5, 5}, {600, 450}, {1194, 894}}) {
        EXPECT_TRUE(near(image->at(x, y), {0x20, 0x50, 0xc0})) << x << "," << y;
    }
    EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(10)), 0);
    // Nothing may follow the picture: one consent gives one header and one frame.
    EXPECT_TRUE(atEndOfOutput(snapshot->output(), std::chrono::seconds(2)));
}

// The window stays open across both runs, and each run starts a new child because a declined one
// exits.
TEST_F(WindowSnapshotTest, cancellingOrReturnDeclinesAndSendsNoPicture) {
    auto window = openWindow("none", "", "Editor", "", 400, 300, "ffffff");
    for (const char* key : {"Return", "Escape"}) {
        SCOPED_TRACE(key);
        auto snapshot = startSnapshot(window, "Editor");
        ASSERT_TRUE(typeIntoAlert(kAlertTitle, {key}));
        EXPECT_EQ(stoppedReason(*snapshot), "stopped WINDOW_DECLINED");
        EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(10)), 0);
        EXPECT_TRUE(atEndOfOutput(snapshot->output(), std::chrono::seconds(2)));
    }
}

// No keys are typed for the table's cases, so getting a reply at all shows that the refusal did
// not wait for an answer to an alert.
TEST_F(WindowSnapshotTest, refusesBeforeAnyAlertWhenTheTargetIsNotTheNamedAllowedApplication) {
    auto editor = openWindow("none", "", "Editor", "Notes", 400, 300, "ffffff");
    auto terminal = openWindow("gtk", "org.gnome.Terminal", "Gnome-terminal", "bash", 400, 300, "000000");
    auto small = openWindow("none", "", "Tiny", "Tiny", 60, 60, "ffffff");
    const struct {
        const char* name;
        // A reference, so the windows opened above must outlive the table. Several rows share the
        // same editor.
        const TestWindow& window;
        std::string bundleID;
        std::int64_t launchOffset;
        std::string reason;
    } cases[] = {
        {"denied terminal", terminal, "org.gnome.Terminal", 0, "WINDOW_TARGET_CHANGED"},
        {"other bundle", editor, "Other", 0, "WINDOW_TARGET_CHANGED"},
        {"bundle case differs", editor, "editor", 0, "WINDOW_TARGET_CHANGED"},
        {"launch 2 ms later", editor, "Editor", 2, "WINDOW_TARGET_CHANGED"},
        {"no window of 80 x 60", small, "Tiny", 0, "WINDOW_UNAVAILABLE"},
    };
    // The 60 x 60 window belongs to an accepted application, so its reason differs from the rest:
    // the target is right but has no window large enough to offer.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = startSnapshot(c.window, c.bundleID, c.launchOffset);
        EXPECT_EQ(stoppedReason(*snapshot), "stopped " + c.reason);
        EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(10)), 0);
    }
    {
        SCOPED_TRACE("launch 1 ms later still matches");
        // The counterpart of the 2 ms row above: 1 ms is inside the tolerance, so the run gets as
        // far as the alert and ends only when that is declined.
        auto snapshot = startSnapshot(editor, "Editor", 1);
        ASSERT_TRUE(typeIntoAlert(kAlertTitle, {"Escape"}));
        EXPECT_EQ(stoppedReason(*snapshot), "stopped WINDOW_DECLINED");
    }
    {
        SCOPED_TRACE("no screen recording");
        grant(false, true);
        auto snapshot = startSnapshot(editor, "Editor");
        EXPECT_EQ(stoppedReason(*snapshot), "stopped DESKTOP_SCREEN_PERMISSION");
    }
}

// Seeing the alert first proves that the target was accepted at the start. Consent given after the
// window has gone must not lead to a picture, so the target has to be checked again after the
// answer.
TEST_F(WindowSnapshotTest, aWindowClosedBeforeTheChoiceIsATargetChange) {
    auto keeper = openWindow("none", "", "Editor", "Keeper", 400, 300, "ffffff");
    auto snapshot = startSnapshot(keeper, "Editor");
    EXPECT_EQ(alertTitle(), kAlertTitle);
    keeper.process.reset();
    ASSERT_TRUE(typeIntoAlert(kAlertTitle, {"Tab", "space"}));
    EXPECT_EQ(stoppedReason(*snapshot), "stopped WINDOW_TARGET_CHANGED");
}

// Unlike a declined alert, this sends no "stopped" message: the output ends without a frame and
// the exit code is still 0.
TEST_F(WindowSnapshotTest, closingStandardInputEndsTheAlertSilently) {
    auto window = openWindow("none", "", "Editor", "Notes", 400, 300, "ffffff");
    auto snapshot = startSnapshot(window, "Editor");
    EXPECT_EQ(alertTitle(), kAlertTitle);
    snapshot->closeInput();
    EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(atEndOfOutput(snapshot->output(), std::chrono::seconds(2)));
}

// Losing the display also takes the alert away, yet the reader is still told why. Reading one
// message and then the end of the output shows that the loss is reported once only.
TEST_F(WindowSnapshotTest, theDisplayGoingAwayDuringTheAlertEndsWithOneTargetChange) {
    auto window = openWindow("none", "", "Editor", "Notes", 400, 300, "ffffff");
    auto snapshot = startSnapshot(window, "Editor");
    EXPECT_EQ(alertTitle(), kAlertTitle);
    killServer();
    EXPECT_EQ(stoppedReason(*snapshot), "stopped WINDOW_TARGET_CHANGED");
    EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(10)), 0);
    EXPECT_TRUE(atEndOfOutput(snapshot->output(), std::chrono::seconds(2)));
}

}  // namespace
}  // namespace vessik::test
