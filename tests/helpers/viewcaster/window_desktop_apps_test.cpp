// The window modes against ordinary GTK 3 and Qt 5 applications from Debian (gtk-3-examples,
// qt5ct) on openbox, as a user meets them: the built viewcaster as the peer runtime starts it,
// the local user's answers typed into its dialogs.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include <turbojpeg.h>

#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "helpers/viewcaster/DesktopAppFixture.h"

namespace vessik::test {
namespace {

// These titles must match the program's windows exactly: two are searched for between ^ and $, and
// the panel's is also given to wmctrl for an exact match. The question marks are full-width
// characters, so a regular expression takes them literally.
constexpr const char* kWindowConsent = "允许共享一个窗口的控件？";
constexpr const char* kPreviewConsent = "允许共享一个窗口的画面和控件？";
constexpr const char* kPanelTitle = "Vessik · 单窗口 AX 共享";
constexpr const char* kSnapshotAlert = "允许 Dorvo 识别一个窗口？";

// The share of pure-red pixels (the covering window's colour) in a JPEG given as base64; -1 when
// it does not decode.
double redShare(const std::string& base64) {
    const auto bytes = encoding::base64Decode(base64);
    if (!bytes) return -1;
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    // Stays -1 unless both the header and the pixels decode, so a caller can tell a broken picture
    // from one without red, which gives 0.
    double share = -1;
    if (tjDecompressHeader3(decoder, data, bytes->size(), &width, &height, &subsampling, &colourspace) == 0) {
        // Three bytes per pixel, rows without padding. The cast comes first so that the product is
        // not computed as int.
        std::vector<unsigned char> pixels(std::size_t(width) * height * 3);
        if (tjDecompress2(decoder, data, bytes->size(), pixels.data(), width, 0, height, TJPF_RGB, 0) == 0) {
            std::size_t dark = 0, all = 0;
            for (int y = 0; y < height; ++y) {
                for (int x = 0; x < width; ++x) {
                    const auto* p = &pixels[(std::size_t(y) * width + x) * 3];
                    // Despite its name, dark counts the red pixels. The limits leave room for JPEG
                    // loss: (250, 10, 8) counts, while orange (255, 128, 0) does not.
                    dark += p[0] > 200 && p[1] < 60 && p[2] < 60;
                    ++all;
                }
            }
            share = all ? double(dark) / double(all) : -1;
        }
    }
    tjDestroy(decoder);
    return share;
}
const std::vector<std::string> kAllow{"Tab", "space"};  // the second button: the one that grants

class DesktopAppsTest : public DesktopAppTest {
protected:
    // Runs the program on the fixture's display and session bus, with the fixture's own directory
    // for both configuration and runtime files.
    std::unique_ptr<Child> startViewcaster(std::vector<std::string> arguments) {
        return Child::viewcaster(
            builtProgram("viewcaster"), std::move(arguments),
            std::vector<std::string>{"DISPLAY=" + m_display, "DBUS_SESSION_BUS_ADDRESS=" + m_busAddress,
                                     "AT_SPI_BUS_ADDRESS=", "XDG_CONFIG_HOME=" + m_config.path(),
                                     "XDG_RUNTIME_DIR=" + m_config.path()});
    }

    // Returns without waiting for the consent dialog, so a test can act while it is still open.
    // The arguments go by position; the last three identify the application by process id,
    // bundleID and launch time.
    std::unique_ptr<Child> startSession(const DesktopApp& app, bool preview = false) {
        return startViewcaster({preview ? "--window-ax-preview" : "--window-ax", "write", "vessik", "dev-1",
                                std::to_string(app.pid()), app.bundleID, std::to_string(app.launchMs())});
    }

    // Starts a session on the application and agrees to share its (first offered) window.
    json::Json share(std::unique_ptr<Child>& session, const DesktopApp& app, bool preview = false) {
        // The caller owns the session, so the process outlives this call. If no message comes
        // within 15 seconds the result is an empty object, which is why tests check "type" through
        // optionalString before requiring other fields.
        session = startSession(app, preview);
        EXPECT_TRUE(typeIntoAlert(preview ? kPreviewConsent : kWindowConsent, kAllow));
        const auto ready = nextMessage(*session, std::chrono::seconds(15));
        return ready ? *ready : json::Json::object();
    }

    // Commands are framed by lines: the newline marks the end of one JSON object.
    static void send(Child& session, const json::Json& command) { session.write(json::dump(command) + "\n"); }

    // Joins type and reason for a single comparison: type "stopped" with reason WINDOW_AX_CLOSED
    // gives "stopped WINDOW_AX_CLOSED". Just the next message is read, so an unexpected one ahead
    // of it fails the comparison, and silence gives "nothing".
    static std::string stopped(Child& session, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto message = nextMessage(session, limit);
        if (!message) return "nothing";
        return json::requireString(*message, "type") + " " + json::optionalString(*message, "reason").value_or("");
    }

    // The titles of the controls an "inspect" lists; empty when no listing came.
    static std::vector<std::string> inspect(Child& session, const std::string& windowRef, int seq) {
        send(session, {{"operation", "inspect"}, {"seq", seq}, {"windowRef", windowRef}});
        const auto message = nextMessage(session, std::chrono::seconds(15));
        std::vector<std::string> titles;
        // A reply of another type also gives an empty list, so tests that expect controls fail on
        // it too.
        if (!message || json::requireString(*message, "type") != "ax-result") return titles;
        for (const auto& control : json::requireArray(*message, "controls")) {
            titles.push_back(json::requireString(control, "title"));
        }
        return titles;
    }

    // Clicks the sharing panel's stop button (the panel never takes the focus, so no key reaches it).
    bool pressStop(const std::string& panelTitle) {
        // True means that xdotool ran successfully, not that the button was hit; the caller learns
        // that from the "stopped" message.
        const xcb_window_t panel = visibleWindow(panelTitle);
        if (panel == XCB_NONE) return false;
        const std::string id = std::to_string(panel);
        auto* geometry = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, std::stoul(id)), nullptr);
        // The geometry's own position is relative to the parent, which under a window manager may
        // be a frame, so the panel's corner is translated to root coordinates for the pointer.
        auto* origin = xcb_translate_coordinates_reply(
            m_x, xcb_translate_coordinates(m_x, std::stoul(id), m_screen->root, 0, 0), nullptr);
        // Either reply may be null, for instance if the panel has just gone. The coordinates are
        // worked out before the replies are freed.
        const bool known = geometry && origin;
        const int x = known ? origin->dst_x + 60 : 0;
        // The click lands 60 pixels from the left and 26 above the bottom edge: a panel at (100,
        // 200) that is 150 high is clicked at (160, 324). A change to the panel's layout must be
        // followed here.
        const int y = known ? origin->dst_y + geometry->height - 12 - 14 : 0;
        std::free(geometry);
        std::free(origin);
        if (!known) return false;
        return runTool("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", "1"})
            .exitedWith(0);
    }


    std::vector<xcb_atom_t> atomList(xcb_window_t window, const std::string& property) {
        std::vector<xcb_atom_t> atoms;
        auto* reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, window, atom(property), XCB_ATOM_ATOM, 0, 64), nullptr);
        if (reply) {
            const auto* values = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
            atoms.assign(values, values + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return atoms;
    }

    std::vector<std::uint32_t> cardinals(xcb_window_t window, const std::string& property) {
        std::vector<std::uint32_t> values;
        // Any type is accepted because _MOTIF_WM_HINTS is not stored as CARDINAL. At most 64
        // values are fetched.
        auto* reply = xcb_get_property_reply(
            m_x, xcb_get_property(m_x, 0, window, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
        // A property that is not set comes back with format 0 and so gives an empty list. The
        // length is in bytes: 20 of them make 5 values.
        if (reply && reply->format == 32) {
            const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(words, words + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    static bool contains(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }

};

constexpr const char* kWidgetFactory = "/usr/bin/gtk3-widget-factory";
constexpr const char* kDemoApplication = "/usr/bin/gtk3-demo-application";
constexpr const char* kDemo = "/usr/bin/gtk3-demo";
constexpr const char* kQt5Settings = "/usr/bin/qt5ct";

TEST_F(DesktopAppsTest, aGtkApplicationOnTheBusLeavesEverySessionResponsive) {
    // A GTK 3 program that is not the target is enough to stall a session that waits inside
    // the accessibility library.
    auto bystander = startApp(kWidgetFactory, {}, "org.gtk.WidgetFactory");
    {
        SCOPED_TRACE("a Qt 5 target, stopped from the panel");
        auto target = startApp(kQt5Settings, {}, "qt5ct");
        std::unique_ptr<Child> session;
        const auto ready = share(session, target);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        EXPECT_EQ(json::requireString(ready, "title"), "Qt5 Configuration Tool");
        // The windowRef comes from the "ax-ready" message, so a session has to be shared before it
        // can be inspected.
        const auto titles = inspect(*session, json::requireString(ready, "windowRef"), 1);
        EXPECT_TRUE(contains(titles, "Appearance")) << titles.size() << " controls";
        ASSERT_TRUE(pressStop(kPanelTitle));
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    {
        SCOPED_TRACE("a GTK 3 target that goes away");
        auto target = startApp(kDemoApplication, {}, "org.gtk.Demo2");
        std::unique_ptr<Child> session;
        const auto ready = share(session, target);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        EXPECT_EQ(json::requireString(ready, "title"), "Application Class");
        EXPECT_FALSE(inspect(*session, json::requireString(ready, "windowRef"), 1).empty());
        const auto killed = Clock::now();
        // SIGKILL cannot be handled, so the target has no chance to close its window or leave the
        // bus in order; the session has to notice by itself.
        target.process->kill(SIGKILL);
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_TARGET_CHANGED");
        // Stricter than the 10 seconds stopped() waits, so a late but correct message still fails.
        EXPECT_LT(Clock::now() - killed, std::chrono::seconds(2));  // the quarter-second watchdog, plus its calls
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
}

TEST_F(DesktopAppsTest, theSharingPanelAsksForNoCloseAndTheSharingEndsWhenItGoesAnyway) {
    auto target = startApp(kQt5Settings, {}, "qt5ct");
    const struct {
        const char* name;
        std::vector<std::string> command;  // %w: the panel's window
    } ways[] = {
        {"closed through the window manager", {"/usr/bin/wmctrl", "-F", "-c", kPanelTitle}},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        std::unique_ptr<Child> session;
        // Each way ends its session, so each needs a new one, while the target application is
        // kept.
        const auto ready = share(session, target);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        const xcb_window_t panel = visibleWindow(kPanelTitle);
        ASSERT_NE(panel, 0u);
        // Motif hints: functions and decorations given; moving is the only function.
        const auto hints = cardinals(panel, "_MOTIF_WM_HINTS");
        // Must stop the test when it fails, since the next lines read the first two values.
        ASSERT_GE(hints.size(), 3u);
        // The two low flag bits say that the functions and decorations fields are valid. In the
        // functions field 4 is the move bit alone, so resizing (2) and closing (32) are not
        // offered.
        EXPECT_EQ(hints[0] & 3u, 3u);
        EXPECT_EQ(hints[1], 4u);
        std::vector<std::string> command = way.command;
        for (auto& word : command) {
            // The panel's id is known only once the panel is up, so a command can carry this
            // placeholder until then.
            if (word == "%w") word = std::to_string(panel);
        }
        // Copied before the erase, which leaves just the arguments for runTool.
        const std::string program = command.front();
        command.erase(command.begin());
        EXPECT_TRUE(runTool(program, command).exitedWith(0));
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
}

TEST_F(DesktopAppsTest, aDecoratedGtkWindowIsPreviewedWithItsOwnContentsWhereverItIsCovered) {
    auto target = startApp(kDemoApplication, {}, "org.gtk.Demo2");
    auto cover = openWindow("none", "", "cover", "Cover", 300, 120, "ff0000");
    // The cover's corner is put 50 pixels right of and 80 below the target's, so that it lies over
    // the target's contents and not merely beside them.
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowmove", "--sync", std::to_string(target.window), "400", "300"})
                    .exitedWith(0));
    ASSERT_TRUE(
        runTool("/usr/bin/xdotool", {"windowmove", "--sync", std::to_string(cover.id), "450", "380"}).exitedWith(0));
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowraise", std::to_string(cover.id)}).exitedWith(0));
    // The raise is not run with --sync, so a fixed pause gives the window manager time to restack.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::unique_ptr<Child> session;
    // GTK reports the window with openbox's frame around it; the X window is the client inside.
    const auto ready = share(session, target, true);
    ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    EXPECT_EQ(json::requireInteger<std::uint32_t>(ready, "nativeWindowId"), target.window);

    // Raised once more, because the consent dialog and the panel may have changed the stacking
    // order since.
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowraise", std::to_string(cover.id)}).exitedWith(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send(*session, {{"operation", "inspect"}, {"seq", 1}, {"windowRef", json::requireString(ready, "windowRef")}});
    const auto reply = nextMessage(*session, std::chrono::seconds(15));
    ASSERT_TRUE(reply && json::requireString(*reply, "type") == "ax-result");
    const double red = redShare(json::requireString(json::requireObject(*reply, "frame"), "imageBase64"));
    // Rules out the -1 of an undecodable picture, which would otherwise pass the next check.
    EXPECT_GE(red, 0.0);
    // The cover has 300 x 120 = 36,000 pixels. Fully visible in a 600 x 400 picture it would make
    // up 15 percent, far above this limit, which still tolerates a few red pixels of the target's
    // own.
    EXPECT_LT(red, 0.01) << "the covering window shows in the picture";
}

TEST_F(DesktopAppsTest, aGtkApplicationsSecondWindowIsOfferedByItsProcess) {
    // The demo's window has no application id of its own: its class is not the application's.
    auto demo = startApp(kDemo, {"--run=spinbutton"}, "org.gtk.Demo", 2);
    auto snapshot = startViewcaster(
        {"--window-snapshot", std::to_string(demo.pid()), demo.bundleID, std::to_string(demo.launchMs())});
    // The second entry, then the second button.
    ASSERT_TRUE(typeIntoAlert(kSnapshotAlert, {"shift+Tab", "Down", "Tab", "Tab", "space"}));
    const auto header = nextMessage(*snapshot, std::chrono::seconds(15));
    ASSERT_TRUE(header);
    EXPECT_EQ(json::requireString(*header, "type"), "window") << json::dump(*header);
    // The title proves that the second entry was taken, not just that some window was granted.
    EXPECT_EQ(json::optionalString(*header, "title").value_or(""), "Spin Buttons");
}

TEST_F(DesktopAppsTest, aHeaderBarWindowGoesByItsXTitleAndSigtermEndsWithOneStopped) {
    auto target = startApp(kWidgetFactory, {}, "org.gtk.WidgetFactory");
    {
        SCOPED_TRACE("SIGTERM while sharing");
        std::unique_ptr<Child> session;
        const auto ready = share(session, target);
        ASSERT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
        // The window draws its own title bar and leaves its accessible name empty.
        EXPECT_EQ(json::requireString(ready, "title"), "gtk3-widget-factory");
        session->kill(SIGTERM);
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
        // The output must end after the one message, so a second "stopped" from another shutdown
        // path would fail here.
        EXPECT_TRUE(atEndOfOutput(session->output(), std::chrono::seconds(2)));
    }
    {
        SCOPED_TRACE("SIGTERM while the window dialog is open");
        // startSession is used instead of share, which would answer the dialog.
        auto session = startSession(target);
        // The signal must wait until the dialog is up, or it would test an earlier stage of the
        // start. The anchors keep a longer title that contains this one from matching.
        ASSERT_NE(searchWindow({"--name", std::string("^") + kWindowConsent + "$"}), XCB_NONE);
        session->kill(SIGTERM);
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    {
        SCOPED_TRACE("SIGTERM while the snapshot's alert is open");
        auto snapshot = startViewcaster(
            {"--window-snapshot", std::to_string(target.pid()), target.bundleID, std::to_string(target.launchMs())});
        ASSERT_NE(searchWindow({"--name", std::string("^") + kSnapshotAlert + "$"}), XCB_NONE);
        snapshot->kill(SIGTERM);
        // Ending a snapshot at its alert counts as a refusal, so the reason differs from a
        // session's, while the exit code is still 0.
        EXPECT_EQ(stopped(*snapshot), "stopped WINDOW_DECLINED");
        EXPECT_EQ(snapshot->waitExit(std::chrono::seconds(5)), 0);
    }
}

}  // namespace
}  // namespace vessik::test
