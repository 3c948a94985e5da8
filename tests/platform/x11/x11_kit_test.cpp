// The X11 kit against a private Xvfb: atoms, properties as other clients may set them, client
// messages, initial window states, the input shape, the compositor check and display loss.
#include <unistd.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/AtomCache.h"
#include "platform/x11/Ewmh.h"
#include "platform/x11/InputShape.h"
#include "platform/x11/Property.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/XcbReply.h"
#include "support/SpawnedProcess.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;

// Gives each test its own X server, a DISPLAY that names it and one open connection. Tests may
// change DISPLAY, kill the server or drop the connection, because TearDown copes with members
// already reset and puts the caller's DISPLAY back.
class X11KitTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before anything that can fail: TearDown also runs after a failed SetUp and needs
        // the old value.
        if (const char* display = std::getenv("DISPLAY")) m_savedDisplay = display;
        // With -displayfd the server picks a free display number and writes it to descriptor 3, so
        // tests running side by side do not collide. -noreset keeps the server from resetting, and
        // forgetting its atoms, when its last client disconnects.
        m_server = std::make_unique<SpawnedProcess>(ProcessLaunch{
            .argv = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "640x480x24", "-nolisten", "tcp", "-noreset"},
            .input = Stream::null,
            .output = Stream::null,
            .error = Stream::null,
            .ackPipe = true,
            .killedWithTest = true});
        // Waits for the newline and not just for some output, since a number could be read half
        // written: "1" of "12\n".
        ASSERT_TRUE(m_server->runUntil([this] { return m_server->ack().find('\n') != std::string::npos; }, 20s))
            << "private Xvfb did not start";
        // An answer of "99\n" gives the display name ":99".
        m_displayName = ":" + m_server->ack().substr(0, m_server->ack().find('\n'));
        ::setenv("DISPLAY", m_displayName.c_str(), 1);
        auto display = x11::Connection::open();
        ASSERT_TRUE(display);
        m_display.emplace(std::move(*display));
        // Borrowed from m_display: after m_display.reset() this pointer must not be used.
        c = m_display->get();
        root = m_display->root();
    }

    void TearDown() override {
        // The client goes before its server, so the connection closes while the other end still
        // exists.
        m_display.reset();
        m_server.reset();
        if (m_savedDisplay) {
            ::setenv("DISPLAY", m_savedDisplay->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
    }

    // Makes a child of the root that is never mapped, which is enough for properties, messages and
    // shapes. The flush only sends the request; it does not wait until the server has handled it.
    xcb_window_t createWindow(xcb_connection_t* connection, std::uint16_t width = 100, std::uint16_t height = 50) {
        const xcb_window_t window = xcb_generate_id(connection);
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 0, 0, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(connection);
        return window;
    }

    // Waits for the next event of `connection` (a round trip first, so what was sent has arrived).
    static XcbReply<xcb_generic_event_t> nextEvent(xcb_connection_t* connection) {
        // While xcb waits for this reply it also queues the events the server sent before it, so
        // the poll below finds them without blocking. It returns null when none is queued. For an
        // event caused by another connection, that connection needs a round trip of its own first.
        XcbReply<xcb_get_input_focus_reply_t>(
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        return XcbReply<xcb_generic_event_t>(xcb_poll_for_event(connection));
    }

    std::unique_ptr<SpawnedProcess> m_server;
    std::string m_displayName;
    // Empty when DISPLAY was not set at all, in which case TearDown unsets it again.
    std::optional<std::string> m_savedDisplay;
    // Declared after m_server, so that it is also destroyed before it.
    std::optional<x11::Connection> m_display;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
};

// --- The connection ---

TEST_F(X11KitTest, opensOnlyADisplayWithTheNamedScreen) {
    // The server was started with screen 0 alone, so the suffix ".0" names a screen that exists
    // and ".3" one that does not. An absent display stands for an unset variable, not for an empty
    // one.
    const struct {
        const char* what;
        std::optional<std::string> display;
        bool opens;
    } cases[] = {
        {"the display's first screen", m_displayName, true},
        {"its first screen, named", m_displayName + ".0", true},
        {"a screen it does not have", m_displayName + ".3", false},
        {"a display nobody serves", std::string(":4093"), false},
        {"no DISPLAY at all", std::nullopt, false},
    };
    for (const auto& test : cases) {
        if (test.display) {
            ::setenv("DISPLAY", test.display->c_str(), 1);
        } else {
            ::unsetenv("DISPLAY");
        }
        const auto display = x11::Connection::open();
        EXPECT_EQ(display.has_value(), test.opens) << test.what;
        if (display) {
            // The root must be the one the fixture found, whether or not the name carries the
            // screen number.
            EXPECT_EQ(display->root(), root) << test.what;
            EXPECT_FALSE(display->broken()) << test.what;
        }
    }
}

TEST_F(X11KitTest, aConnectionBreaksWhenTheServerGoes) {
    m_server->kill(SIGKILL);
    // Waiting until the process has ended makes sure its end of the socket is closed before the
    // next request.
    m_server->wait();
    // xcb notices a dead socket only when it uses it, so this round trip is what marks the
    // connection as broken. Its reply is null and is dropped.
    XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    EXPECT_TRUE(m_display->broken());
}

// --- Atoms ---

TEST_F(X11KitTest, findSeesOnlyAtomsSomeClientMade) {
    const std::string name = "VESSIK_KIT_TEST_" + std::to_string(::getpid());
    const x11::AtomCache atoms(c);
    // Looking a name up must not create it. If find made the atom, this first call would already
    // return a number.
    EXPECT_EQ(atoms.find(name), xcb_atom_t(XCB_ATOM_NONE));
    const xcb_atom_t made = atoms.intern(name);
    EXPECT_NE(made, xcb_atom_t(XCB_ATOM_NONE));
    EXPECT_EQ(atoms.intern(name), made);
    EXPECT_EQ(atoms.find(name), made);
    EXPECT_EQ(x11::atomName(c, made), name);
    // WM_NAME is predefined by the X protocol, so the server must give the same number as the
    // header's constant.
    EXPECT_EQ(atoms.intern("WM_NAME"), xcb_atom_t(XCB_ATOM_WM_NAME));
}

// The cache may keep atoms it has found, but not the answer "none": another client can create the
// name at any time, and a remembered miss would hide it for good.
TEST_F(X11KitTest, anAtomMissingOnceIsAskedForAgain) {
    const std::string name = "VESSIK_KIT_LATE_" + std::to_string(::getpid());
    const x11::AtomCache atoms(c);
    ASSERT_EQ(atoms.find(name), xcb_atom_t(XCB_ATOM_NONE));
    auto other = x11::Connection::open();
    ASSERT_TRUE(other);
    // intern returns the number from the server's reply, so the atom exists before the first
    // connection asks again.
    const xcb_atom_t madeElsewhere = x11::AtomCache(other->get()).intern(name);
    EXPECT_EQ(atoms.find(name), madeElsewhere);
}

// The server answers with an error for a number it never assigned, which has to come out as an
// empty name.
TEST_F(X11KitTest, anAtomTheServerDoesNotKnowHasNoName) { EXPECT_EQ(x11::atomName(c, 0x1FFFFFFF), ""); }

// --- Properties as other clients set them ---

TEST_F(X11KitTest, propertiesOfAnyShapeAreReadWithoutTrustingThem) {
    const x11::AtomCache atoms(c);
    const xcb_atom_t name = atoms.intern("VESSIK_KIT_PROPERTY");
    // The second value has all 32 bits set, which shows that no bit is lost on the way.
    const std::vector<std::uint32_t> twoWords{7, 0xFFFFFFFF};
    const std::vector<std::uint8_t> threeBytes{'a', 'b', 'c'};
    const std::vector<std::uint16_t> threeShorts{1, 2, 3};
    // count is in items and bytes is the resulting size: three 16-bit items make 6 bytes. words is
    // what a reader of 32-bit lists should get, which is nothing for the other formats even though
    // their bytes do arrive.
    const struct {
        const char* what;
        xcb_atom_t type;
        std::uint8_t format;
        std::uint32_t count;
        const void* data;
        std::size_t bytes;
        std::vector<std::uint32_t> words;
    } cases[] = {
        {"32-bit cardinals", XCB_ATOM_CARDINAL, 32, 2, twoWords.data(), 8, twoWords},
        {"an empty 32-bit list", XCB_ATOM_CARDINAL, 32, 0, twoWords.data(), 0, {}},
        {"8-bit text is no list", XCB_ATOM_CARDINAL, 8, 3, threeBytes.data(), 3, {}},
        {"16-bit items are no list", XCB_ATOM_CARDINAL, 16, 3, threeShorts.data(), 6, {}},
    };
    for (const auto& test : cases) {
        // A new window for each case, so that none can read what an earlier one left behind.
        const xcb_window_t window = createWindow(c);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, test.type, test.format, test.count, test.data);
        // The change above needs no flush: waiting for this reply sends what is buffered, and the
        // server handles one connection's requests in order.
        const auto property = x11::readProperty(c, window, name);
        ASSERT_TRUE(property) << test.what;
        EXPECT_EQ(property->type, test.type) << test.what;
        EXPECT_EQ(property->format, test.format) << test.what;
        EXPECT_EQ(property->bytes.size(), test.bytes) << test.what;
        EXPECT_EQ(property->words(), test.words) << test.what;
        EXPECT_EQ(x11::readWords(c, window, name), test.words) << test.what;
        EXPECT_EQ(x11::readWords(c, window, name, test.type), test.words) << test.what;
        // A reader that expects another type believes none of it.
        EXPECT_TRUE(x11::readWords(c, window, name, XCB_ATOM_WINDOW).empty()) << test.what;
        xcb_destroy_window(c, window);
    }
}

TEST_F(X11KitTest, aMissingPropertyOrWindowReadsAsNone) {
    const x11::AtomCache atoms(c);
    const xcb_atom_t name = atoms.intern("VESSIK_KIT_PROPERTY");
    const xcb_window_t window = createWindow(c);
    // The atom exists here but the window has no such property; the next line asks with no atom at
    // all.
    EXPECT_FALSE(x11::readProperty(c, window, name));
    EXPECT_FALSE(x11::readProperty(c, window, XCB_ATOM_NONE));
    const std::uint32_t value = 1;
    // The property is really set before the window goes, so the empty results below come from the
    // missing window and not from a missing value.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, name, XCB_ATOM_CARDINAL, 32, 1, &value);
    xcb_destroy_window(c, window);
    EXPECT_FALSE(x11::readProperty(c, window, name));
    EXPECT_TRUE(x11::readWords(c, window, name).empty());
}

TEST_F(X11KitTest, anOversizedPropertyIsCutAt64KiB) {
    const xcb_atom_t name = x11::AtomCache(c).intern("VESSIK_KIT_PROPERTY");
    const xcb_window_t window = createWindow(c);
    // 20000 words are 80000 bytes. The limit of 65536 bytes leaves 65536 / 4 = 16384 words.
    std::vector<std::uint32_t> many(20000);
    // Each word holds its own index, so a last value of 16383 proves that the start of the list
    // was kept, in order.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint32_t>(i);
    x11::replaceWords(c, window, name, XCB_ATOM_CARDINAL, many);
    const auto words = x11::readWords(c, window, name, XCB_ATOM_CARDINAL);
    ASSERT_EQ(words.size(), 16384u);
    EXPECT_EQ(words.back(), 16383u);
}

// --- Client messages and window states ---

TEST_F(X11KitTest, aRequestToTheWindowManagerReachesWhoeverWatchesTheRoot) {
    auto manager = x11::Connection::open();
    ASSERT_TRUE(manager);
    // Many clients may select this mask on the root, whereas only one may hold the redirect mask
    // of a window manager. It is enough to receive what is sent to the manager.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(manager->get(), root, XCB_CW_EVENT_MASK, &mask);
    // Makes sure the server has recorded the mask before the other connection sends; a message
    // sent earlier would reach nobody here.
    XcbReply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(manager->get(), xcb_get_input_focus(manager->get()), nullptr));

    const x11::AtomCache atoms(c);
    const xcb_window_t window = createWindow(c);
    // A message without a type is not sent at all: the first one to arrive is the second.
    x11::askWindowManager(c, root, window, XCB_ATOM_NONE, {9, 9, 9, 9, 9});
    x11::askWindowManager(c, root, window, atoms.intern("_NET_ACTIVE_WINDOW"), {2, 42, 0, 0, 5});
    xcb_flush(c);
    // Once this reply is back, the server has handled both calls above, so the watcher's own round
    // trip will fetch whatever they caused.
    XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    XcbReply<xcb_generic_event_t> event;
    // The watcher also hears of the window's creation; skip to the message.
    for (event = nextEvent(manager->get()); event && (event->response_type & 0x7F) != XCB_CLIENT_MESSAGE;
         event = nextEvent(manager->get())) {
    }
    ASSERT_TRUE(event);
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
    EXPECT_EQ(message->window, window);
    EXPECT_EQ(message->type, atoms.intern("_NET_ACTIVE_WINDOW"));
    EXPECT_EQ(message->format, 32);
    EXPECT_EQ(std::vector<std::uint32_t>(message->data.data32, message->data.data32 + 5),
              (std::vector<std::uint32_t>{2, 42, 0, 0, 5}));
    // Nothing may follow: the message without a type must not turn up late either.
    EXPECT_FALSE(nextEvent(manager->get()));
}

TEST_F(X11KitTest, aMessageWithoutEventMaskReachesTheWindowsOwner) {
    // The window belongs to the fixture's connection and the message comes from another. With an
    // empty event mask the server delivers it to the client that created the window, so c gets it
    // without selecting any events.
    const xcb_window_t window = createWindow(c);
    auto sender = x11::Connection::open();
    ASSERT_TRUE(sender);
    const x11::AtomCache atoms(sender->get());
    const xcb_atom_t protocols = atoms.intern("WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = atoms.intern("WM_DELETE_WINDOW");
    x11::sendClientMessage(sender->get(), window, window, protocols, {deleteWindow, XCB_CURRENT_TIME, 0, 0, 0},
                           XCB_EVENT_MASK_NO_EVENT);
    xcb_flush(sender->get());
    XcbReply<xcb_get_input_focus_reply_t>(
        xcb_get_input_focus_reply(sender->get(), xcb_get_input_focus(sender->get()), nullptr));

    const auto event = nextEvent(c);
    ASSERT_TRUE(event);
    ASSERT_EQ(event->response_type & 0x7F, XCB_CLIENT_MESSAGE);
    const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
    EXPECT_EQ(message->type, protocols);
    // Atoms are shared by all clients of a server, so numbers interned by the sender can be
    // compared with what the owner receives.
    EXPECT_EQ(message->data.data32[0], deleteWindow);
}

TEST_F(X11KitTest, initialStatesReplaceWhatWasSet) {
    const x11::AtomCache atoms(c);
    const xcb_window_t window = createWindow(c);
    // Two states and desktop 3 go in first. If the second call appended, three atoms would be read
    // back instead of one.
    x11::setInitialStates(c, atoms, window, {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY"}, 3);
    x11::setInitialStates(c, atoms, window, {"_NET_WM_STATE_SKIP_PAGER"}, x11::kAllDesktops);
    EXPECT_EQ(x11::readWords(c, window, atoms.intern("_NET_WM_STATE"), XCB_ATOM_ATOM),
              (std::vector<std::uint32_t>{atoms.intern("_NET_WM_STATE_SKIP_PAGER")}));
    EXPECT_EQ(x11::readWords(c, window, atoms.intern("_NET_WM_DESKTOP"), XCB_ATOM_CARDINAL),
              (std::vector<std::uint32_t>{x11::kAllDesktops}));
}

TEST_F(X11KitTest, aWindowsProcessIsBelievedOnlyInItsOwnShape) {
    const x11::AtomCache atoms(c);
    const xcb_window_t bare = createWindow(c);
    // No client has made the atom yet: no window names a process.
    EXPECT_EQ(x11::windowPid(c, atoms, bare), std::nullopt);
    // Interned only now, because the check above needs a server where this atom does not exist
    // yet.
    const xcb_atom_t name = atoms.intern("_NET_WM_PID");
    // A pid is taken only from exactly one 32-bit cardinal between 1 and 0x7FFFFFFF. 0x80000000
    // would turn negative in a signed 32-bit pid, and with two items the first is not picked out.
    const struct {
        const char* what;
        xcb_atom_t type;
        std::vector<std::uint32_t> words;
        std::optional<pid_t> pid;
    } cases[] = {
        {"one cardinal", XCB_ATOM_CARDINAL, {4242}, 4242},
        {"the largest pid", XCB_ATOM_CARDINAL, {0x7FFFFFFF}, 0x7FFFFFFF},
        {"zero", XCB_ATOM_CARDINAL, {0}, std::nullopt},
        {"beyond any pid", XCB_ATOM_CARDINAL, {0x80000000}, std::nullopt},
        {"two items", XCB_ATOM_CARDINAL, {4242, 1}, std::nullopt},
        {"no item", XCB_ATOM_CARDINAL, {}, std::nullopt},
        {"another type", XCB_ATOM_WINDOW, {4242}, std::nullopt},
    };
    for (const auto& test : cases) {
        const xcb_window_t window = createWindow(c);
        x11::replaceWords(c, window, name, test.type, test.words);
        EXPECT_EQ(x11::windowPid(c, atoms, window), test.pid) << test.what;
        xcb_destroy_window(c, window);
    }
    // The atom exists by now, but this window still lacks the property.
    EXPECT_EQ(x11::windowPid(c, atoms, bare), std::nullopt);
    const std::uint8_t text[] = {'4', '2'};
    // Right type, wrong item size: the bytes of "42" must not be read as a number.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, bare, name, XCB_ATOM_CARDINAL, 8, 2, text);
    EXPECT_EQ(x11::windowPid(c, atoms, bare), std::nullopt) << "8-bit items";
}

// --- Input shape ---

// The window's input shape as the SHAPE extension reports it.
std::vector<std::array<int, 4>> inputShapeOf(xcb_connection_t* c, xcb_window_t window) {
    const XcbReply<xcb_shape_get_rectangles_reply_t> reply(
        xcb_shape_get_rectangles_reply(c, xcb_shape_get_rectangles(c, window, XCB_SHAPE_SK_INPUT), nullptr));
    std::vector<std::array<int, 4>> result;
    // A failed request gives the same empty list as an empty shape.
    if (!reply) return result;
    // Points into the reply, which therefore has to live until the loop is done.
    const xcb_rectangle_t* rectangles = xcb_shape_get_rectangles_rectangles(reply.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(reply.get()); ++i) {
        result.push_back({rectangles[i].x, rectangles[i].y, rectangles[i].width, rectangles[i].height});
    }
    return result;
}

TEST_F(X11KitTest, theInputShapeTakesThePointerOnlyWhereAsked) {
    // As the toolkit does on its own connection.
    XcbReply<xcb_xfixes_query_version_reply_t>(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    const xcb_window_t window = createWindow(c, 100, 50);
    const std::vector<xcb_rectangle_t> spots{{0, 0, 10, 10}, {40, 20, 5, 5}};
    x11::setInputShape(c, window, std::span<const xcb_rectangle_t>(spots));
    EXPECT_EQ(inputShapeOf(c, window), (std::vector<std::array<int, 4>>{{0, 0, 10, 10}, {40, 20, 5, 5}}));
    // An empty list and no list differ: the empty one takes the pointer nowhere, while nullopt
    // below restores the default, the full 100 by 50 window.
    x11::setInputShape(c, window, std::span<const xcb_rectangle_t>());
    EXPECT_TRUE(inputShapeOf(c, window).empty());
    x11::setInputShape(c, window, std::nullopt);
    EXPECT_EQ(inputShapeOf(c, window), (std::vector<std::array<int, 4>>{{0, 0, 100, 50}}));
}

// --- The compositor ---

TEST_F(X11KitTest, aCompositorIsRunningWhileSomeoneOwnsTheScreensSelection) {
    EXPECT_FALSE(x11::compositingManagerRunning(c));
    auto compositor = x11::Connection::open();
    ASSERT_TRUE(compositor);
    xcb_connection_t* other = compositor->get();
    const xcb_window_t owner = createWindow(other);
    // The selection's name ends in the screen number, here 0, and its owner is the sign of a
    // running compositor.
    xcb_set_selection_owner(other, owner, x11::AtomCache(other).intern("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
    // The question below comes over another connection, so the server must have handled the
    // ownership first.
    XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    EXPECT_TRUE(x11::compositingManagerRunning(c));
    // Another screen's compositor says nothing of this one.
    ::setenv("DISPLAY", (m_displayName + ".1").c_str(), 1);
    // The connection is the same as before and only DISPLAY differs, so the screen number is taken
    // from the environment.
    EXPECT_FALSE(x11::compositingManagerRunning(c));
    ::setenv("DISPLAY", m_displayName.c_str(), 1);
    // The selection goes with its owner's window.
    xcb_destroy_window(other, owner);
    XcbReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
    EXPECT_FALSE(x11::compositingManagerRunning(c));
}

// --- Display loss ---

TEST_F(X11KitTest, theHookRunsOnlyWhenTheDisplayWentAway) {
    // The probe itself ends with 3 when its input closes and with 1 when the connection breaks.
    // Status 0 in the second case therefore shows that the installed handler replaced the 1. That
    // case must stay last, since it destroys the server the probes connect to.
    const struct {
        const char* what;
        bool serverGoes;
        int status;
        std::string out;
    } cases[] = {
        {"any other exit keeps its status", false, 3, "ready\n"},
        {"the server goes: the hook, then status 0", true, 0, "ready\nlost\n"},
    };
    for (const auto& test : cases) {
        SpawnedProcess probe(ProcessLaunch{.argv = {std::string(VESSIK_BIN_DIR) + "/x11_display_loss_probe"},
                                           .error = Stream::null,
                                           .killedWithTest = true});
        // The probe prints "ready" after it has connected and installed the hook; acting sooner
        // could end it before there is anything to observe.
        ASSERT_TRUE(probe.runUntil([&] { return probe.out() == "ready\n"; }, 10s)) << test.what;
        if (test.serverGoes) {
            // Leaves c dangling, so nothing after this may use it. TearDown resets both members
            // again, which does nothing once they are empty.
            m_display.reset();
            m_server->kill(SIGKILL);
            m_server->wait();
            m_server.reset();
        } else {
            // The probe's read then returns 0, and it exits while its display is still there.
            probe.closeInput();
        }
        ASSERT_TRUE(probe.finish(10s)) << test.what;
        EXPECT_EQ(probe.exitStatus(), test.status) << test.what;
        EXPECT_EQ(probe.out(), test.out) << test.what;
    }
}

}  // namespace
}  // namespace vessik::test
