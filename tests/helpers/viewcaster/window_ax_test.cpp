// The window accessibility sharing against a real Qt application (ax_target_app) over the
// AT-SPI bus of the test session: the built viewcaster as the peer runtime starts it, the
// local user's answers typed into its dialogs, and every effect read from the application's
// own report of its state.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <regex>

#include <turbojpeg.h>

#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXInput.h"
#include "helpers/viewcaster/WindowAXRules.h"
#include "helpers/viewcaster/WindowManagerFixture.h"
#include "localization/UILocalizationCatalog.h"
#include "platform/accessibility/AccessibleElement.h"

namespace vessik::test {
namespace {

constexpr const char* kWindowConsent = "允许共享一个窗口的控件？";
constexpr const char* kPreviewConsent = "允许共享一个窗口的画面和控件？";
constexpr const char* kApplicationChoice = "选择要共享的应用";
constexpr const char* kConfirmation = "确认本次窗口操作？";
const std::vector<std::string> kAllow{"Tab", "space"};  // the second button: the one that grants
const std::vector<std::string> kRefuse{"Return"};       // the default button never grants

TEST(WindowAXTextTest, safeTextDropsControlAndFormatCharactersAndCutsInUtf16Units) {
    EXPECT_EQ(windowAX::safeText("Tab\there", 512), "Tabhere");
    EXPECT_EQ(windowAX::safeText("a\u200Bb\u202Ec", 512), "abc");  // Cf
    EXPECT_EQ(windowAX::safeText("abcdef", 3), "abc");
    EXPECT_EQ(windowAX::safeText("ab😀", 3), "ab\uFFFD");  // a surrogate pair cut in half
    EXPECT_EQ(windowAX::safeText("ab😀", 4), "ab😀");
    EXPECT_EQ(windowAX::safeText("\xC3\x28", 10), "\uFFFD(");
}

TEST(WindowAXTextTest, sensitiveWordsAndNumbersAndDescriptions) {
    for (const char* text : {"api key", "enter your password", "x apikey", "短信验证码", "system proxy on"}) {
        EXPECT_TRUE(windowAX::containsSensitiveWord(text)) << text;
    }
    for (const char* text : {"api", "key", "order form", "proxy"})
        EXPECT_FALSE(windowAX::containsSensitiveWord(text)) << text;
    EXPECT_EQ(windowAX::lowerCased("API Key"), "api key");
    EXPECT_EQ(windowAX::decimalText(0.5), "0.5");
    EXPECT_EQ(windowAX::decimalText(3), "3.0");
    EXPECT_EQ(windowAX::decimalText(0.1), "0.1");
    EXPECT_EQ(windowAX::actionDescription("drag", std::nullopt, 0.999), "将滑块位置调整到 99%");
    EXPECT_EQ(windowAX::actionDescription("set_text", std::string(), std::nullopt), "替换文本（0 字符）");
    EXPECT_EQ(windowAX::actionDescription("set_text", std::string("😀a"), std::nullopt), "替换文本（3 字符）");
    EXPECT_EQ(windowAX::actionDescription("click", std::nullopt, std::nullopt), "点击");
}

// The confirmation names its action in the desktop's language, the number in it kept.
TEST(WindowAXTextTest, everyActionAConfirmationNamesHasEnglish) {
    const auto table = UILocalizationCatalog::loadTable(std::filesystem::path(VESSIK_UI_COPY).parent_path().string());
    ASSERT_FALSE(table.empty());
    const UILocalizationCatalog shipped(table);
    const UILocale english{"en"};
    const std::vector<std::pair<std::string, std::string>> cases = {
        {windowAX::actionDescription("click", std::nullopt, std::nullopt), "click"},
        {windowAX::actionDescription("set_text", std::string("😀a"), std::nullopt), "replace the text (3 characters)"},
        {windowAX::actionDescription("increment", std::nullopt, std::nullopt), "one step towards larger values"},
        {windowAX::actionDescription("decrement", std::nullopt, std::nullopt), "one step towards smaller values"},
        {windowAX::actionDescription("drag", std::nullopt, 0.999), "move the slider to 99%"},
        {windowAX::actionDescription("focus", std::nullopt, std::nullopt), "focus the control"},
    };
    for (const auto& [chinese, expected] : cases) EXPECT_EQ(shipped.localized(chinese, english), expected) << chinese;
}

TEST(WindowAXTextTest, theIdentityRuleNeedsExactlyOneMatchingWindow) {
    const windowAX::IdentityFacts facts{true, 7u, 7u, 100, "fixture.app"};
    const windowAX::SeenWindow window{7, 100, std::nullopt, true, 0};
    EXPECT_TRUE(windowAX::sameWindow(facts, {window}));
    EXPECT_FALSE(windowAX::sameWindow(facts, {window, window}));  // the number shared
    EXPECT_FALSE(windowAX::sameWindow(facts, {}));
    auto zero = facts;
    zero.nativeWindowID = 0u;
    zero.mappedNumber = 0u;
    EXPECT_FALSE(windowAX::sameWindow(zero, {{0, 100, std::nullopt, true, 0}}));
}

TEST(WindowAXTextTest, framesKeepTheLongerSideAtMost1280AndNeverScaleUpBeyondOneAndAHalf) {
    EXPECT_EQ(WindowAX::frameSize(3000, 2000), std::make_pair(1280, 853));
    EXPECT_EQ(WindowAX::frameSize(1440, 900), std::make_pair(1280, 800));
    EXPECT_EQ(WindowAX::frameSize(200, 100), std::make_pair(300, 150));
    EXPECT_EQ(WindowAX::frameSize(1, 1), std::make_pair(2, 2));
}

TEST(WindowAXInputTest, splitsLinesIntoObjectsAndEndsOnAnythingElse) {
    const struct {
        const char* name;
        std::vector<std::string> chunks;
        std::size_t commands;
        bool end;
    } cases[] = {
        {"two lines in one read", {"{\"seq\":1}\n{\"seq\":2}\n"}, 2, false},
        {"a line across reads", {"{\"se", "q\":1}", "\n"}, 1, false},
        {"unfinished line waits", {"{\"seq\":1}"}, 0, false},
        {"empty line", {"\n"}, 0, true},
        {"not an object", {"[1]\n"}, 0, true},
        {"not JSON", {"{\"seq\":1}\nseq\n{\"seq\":2}\n"}, 1, true},
        {"trailing text", {"{} x\n"}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowAXInput input;
        std::size_t commands = 0;
        bool end = false;
        for (const auto& chunk : c.chunks) {
            const auto result = input.feed(chunk);
            commands += result.commands.size();
            end = end || result.end;
        }
        EXPECT_EQ(commands, c.commands);
        EXPECT_EQ(end, c.end);
    }
    WindowAXInput input;
    const std::string block(4096, 'x');
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(input.feed(block).end);  // 16,384 bytes still wait
    EXPECT_TRUE(input.feed("x").end);
    EXPECT_TRUE(input.feed("\n").end);  // ended for good
}

std::pair<int, int> jpegSize(const std::string& base64) {
    const auto bytes = encoding::base64Decode(base64);
    if (!bytes) return {0, 0};
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    if (tjDecompressHeader3(decoder, data, bytes->size(), &width, &height, &subsampling, &colourspace) != 0) {
        width = height = 0;
    }
    tjDestroy(decoder);
    return {width, height};
}

// A JPEG given as base64, as RGB bytes; empty when it does not decode.
struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

Picture decodePicture(const std::string& base64) {
    Picture picture;
    const auto bytes = encoding::base64Decode(base64);
    if (!bytes) return picture;
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes->data());
    if (tjDecompressHeader3(decoder, data, bytes->size(), &picture.width, &picture.height, &subsampling,
                            &colourspace) == 0) {
        picture.rgb.resize(std::size_t(picture.width) * picture.height * 3);
        if (tjDecompress2(decoder, data, bytes->size(), picture.rgb.data(), picture.width, 0, picture.height, TJPF_RGB,
                          0) != 0) {
            picture = {};
        }
    }
    tjDestroy(decoder);
    return picture;
}

// The share of the picture's pixels that are pure red (the covering window's colour).
double redShare(const Picture& picture) {
    std::size_t red = 0;
    for (std::size_t i = 0; i + 2 < picture.rgb.size(); i += 3) {
        red += picture.rgb[i] > 200 && picture.rgb[i + 1] < 60 && picture.rgb[i + 2] < 60;
    }
    return picture.rgb.empty() ? 1.0 : double(red) / double(picture.rgb.size() / 3);
}

// The mean difference per colour byte of two pictures of one size; 255 when their sizes differ.
double meanDifference(const Picture& a, const Picture& b) {
    if (a.rgb.empty() || a.width != b.width || a.height != b.height) return 255;
    double total = 0;
    for (std::size_t i = 0; i < a.rgb.size(); ++i) total += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    return total / double(a.rgb.size());
}

// The application under test in its own process, with its report of its own state.
struct TargetApp {
    std::unique_ptr<Child> process;
    std::uint32_t window = 0;  // its X window
    pid_t pid() const { return process->pid(); }
    std::int64_t launchMs() const {
        const auto identity = proc::ProcFs().identity(pid());
        return identity ? identity->startSeconds * 1000 + identity->startMicroseconds / 1000 : 0;
    }
    // The next state report, or nullopt when none comes in time.
    std::optional<json::Json> next(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const std::string line = readLine(process->output(), limit);
        if (line.empty()) return std::nullopt;
        return json::parseObject(line);
    }
    // The next report that carries `key`, skipping focus reports.
    std::optional<json::Json> nextWith(const std::string& key) {
        for (int i = 0; i < 10; ++i) {
            auto report = next();
            if (!report) return std::nullopt;
            if (report->contains(key)) return report;
        }
        return std::nullopt;
    }
    void tell(const std::string& line) { process->write(line + "\n"); }
};

class WindowAXSessionTest : public WindowManagerTest {
protected:
    TargetApp startApp(const std::string& name = "formfiller", const std::string& title = "Order form") {
        TargetApp app;
        app.process = std::make_unique<Child>(
            builtProgram("ax_target_app"), std::vector<std::string>{title, name},
            std::vector<std::string>{"DISPLAY=" + m_display, "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
                                     "XDG_RUNTIME_DIR=" + m_config.path()});
        for (int i = 0; i < 10; ++i) {
            const auto report = app.next(std::chrono::seconds(10));
            if (!report) break;
            if (report->contains("ready")) {
                app.window = json::requireInteger<std::uint32_t>(*report, "ready");
                break;
            }
        }
        // Shown and given the focus: a session started earlier had its alert's focus taken by
        // the application's own activation.
        watch(app.window, XCB_EVENT_MASK_FOCUS_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
        EXPECT_TRUE(waitForX([&] { return viewable(app.window) && focusWithin(app.window); }))
            << "the application's window never held the focus";
        // On the accessibility bus with its window, which is where viewcaster looks for it. The bus
        // tells nobody of a new application, so this asks until it is there.
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (accessibility::applicationOf(app.pid()).children("AXWindows", 64).elements.empty()) {
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "the application is not on the accessibility bus";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return app;
    }

    // Waits until the application reports its window's place where the server has it: it hears
    // of a move only through its ConfigureNotify, and a preview starts only when the two agree.
    bool placeAgrees(const TargetApp& app) {
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (;;) {
            auto* size = xcb_get_geometry_reply(m_x, xcb_get_geometry(m_x, app.window), nullptr);
            auto* origin = xcb_translate_coordinates_reply(
                m_x, xcb_translate_coordinates(m_x, app.window, m_screen->root, 0, 0), nullptr);
            std::optional<accessibility::Rect> server;
            if (size && origin)
                server = accessibility::Rect{double(origin->dst_x), double(origin->dst_y), double(size->width),
                                             double(size->height)};
            std::free(size);
            std::free(origin);
            const auto windows = accessibility::applicationOf(app.pid()).children("AXWindows", 64).elements;
            const auto reported = windows.size() == 1 ? windows.front().frame() : std::nullopt;
            if (server && reported && reported->x == server->x && reported->y == server->y &&
                reported->width == server->width && reported->height == server->height) {
                return true;
            }
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::unique_ptr<Child> startSession(const TargetApp& app, const std::string& access = "write",
                                        const std::string& bundleID = "formfiller", std::int64_t launchOffset = 0) {
        return startViewcaster({"--window-ax", access, "vessik", "dev-1", std::to_string(app.pid()), bundleID,
                                std::to_string(app.launchMs() + launchOffset)});
    }

    // Starts a session on the application and agrees to share its window; the ready message.
    json::Json share(std::unique_ptr<Child>& session, const TargetApp& app, const std::string& access = "write",
                     bool preview = false) {
        session = preview ? startViewcaster({"--window-ax-preview", access, "dorvo", "dev-1", std::to_string(app.pid()),
                                             "formfiller", std::to_string(app.launchMs())})
                          : startSession(app, access);
        EXPECT_TRUE(typeIntoAlert(preview ? kPreviewConsent : kWindowConsent, kAllow));
        auto ready = nextMessage(*session);
        if (!ready) return json::Json::object();
        EXPECT_EQ(json::optionalString(*ready, "type").value_or(""), "ax-ready") << json::dump(*ready);
        return *ready;
    }

    bool alertShown(const std::string& title) { return searchWindow({"--name", "^" + title + "$"}) != XCB_NONE; }

    static void send(Child& session, const json::Json& command) { session.write(json::dump(command) + "\n"); }

    static std::string stopped(Child& session, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto message = nextMessage(session, limit);
        if (!message) return "nothing";
        return json::requireString(*message, "type") + " " + json::optionalString(*message, "reason").value_or("");
    }

    // The controls reply to an "inspect" with `seq`; titles to references.
    static std::map<std::string, std::string> inspect(Child& session, const std::string& windowRef, int seq,
                                                      json::Json* reply = nullptr) {
        send(session, {{"operation", "inspect"}, {"seq", seq}, {"windowRef", windowRef}});
        const auto message = nextMessage(session);
        std::map<std::string, std::string> refs;
        if (!message || json::requireString(*message, "type") != "ax-result") return refs;
        for (const auto& control : json::requireArray(*message, "controls")) {
            refs[json::requireString(control, "title")] = json::requireString(control, "ref");
        }
        if (reply) *reply = *message;
        return refs;
    }

    // One confirmed action and its commit; the commit reply.
    json::Json act(Child& session, const std::string& windowRef, int seq, json::Json command) {
        command["seq"] = seq;
        command["windowRef"] = windowRef;
        send(session, command);
        EXPECT_TRUE(typeIntoAlert(kConfirmation, kAllow));
        const auto prepared = nextMessage(session);
        EXPECT_TRUE(prepared && json::requireString(*prepared, "type") == "ax-prepare" &&
                    json::requireInteger<int>(*prepared, "seq") == seq);
        send(session, {{"operation", "commit"}, {"seq", seq}});
        const auto result = nextMessage(session);
        return result ? *result : json::Json::object();
    }
};

TEST_F(WindowAXSessionTest, listsTheWindowsControlsButNeverItsPasswordOrKeyFields) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const auto ready = share(session, app);
    ASSERT_EQ(json::requireString(ready, "type"), "ax-ready");
    EXPECT_EQ(json::requireString(ready, "title"), "Order form");
    const auto& target = json::requireObject(ready, "target");
    EXPECT_EQ(json::requireInteger<pid_t>(target, "pid"), app.pid());
    EXPECT_EQ(json::requireString(target, "bundleId"), "formfiller");
    EXPECT_EQ(json::requireInteger<std::int64_t>(target, "launchMs"), app.launchMs());
    const std::string windowRef = json::requireString(ready, "windowRef");
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(windowRef, uuid));

    json::Json reply;
    inspect(*session, windowRef, 1, &reply);
    ASSERT_FALSE(reply.is_null());
    EXPECT_EQ(json::requireInteger<int>(reply, "seq"), 1);
    EXPECT_EQ(json::requireString(reply, "windowRef"), windowRef);
    EXPECT_FALSE(json::requireBool(reply, "truncated"));
    std::vector<std::string> listed;
    for (const auto& control : json::requireArray(reply, "controls")) {
        EXPECT_TRUE(std::regex_match(json::requireString(control, "ref"), uuid));
        listed.push_back(json::requireString(control, "role") + "|" + json::requireString(control, "title") + "|" +
                         json::requireString(control, "value") + "|" +
                         (json::requireBool(control, "canClick") ? "click" : "-") + "|" +
                         (json::requireBool(control, "canSetText") ? "text" : "-"));
    }
    const std::vector<std::string> expected{
        "AXStaticText||Fill in the order|-|-",
        "AXButton|Add one||click|-",
        "AXTextField|Note||-|text",
        // The password field ("Login") and the field described as "API Key" are never listed.
        "AXCheckBox|Remember me|0|click|-",
        "AXSlider|Volume||-|-",   // stepping needs the preview
        "AXButton|Not now||-|-",  // disabled
        "AXButton|Tabhere||-|-",  // a label with a control character allows nothing
        "AXList|Items||-|-",
        "AXCell|Apples||-|-",
        "AXCell|Pears||-|-",
    };
    EXPECT_EQ(listed, expected);
}

TEST_F(WindowAXSessionTest, eachConfirmedActionChangesTheApplicationAsItReports) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const auto ready = share(session, app);
    const std::string windowRef = json::requireString(ready, "windowRef");

    auto refs = inspect(*session, windowRef, 1);
    auto result =
        act(*session, windowRef, 2, {{"operation", "set_text"}, {"ref", refs["Note"]}, {"text", "两盒 eggs"}});
    EXPECT_EQ(json::requireString(result, "type"), "ax-result");
    EXPECT_EQ(json::requireInteger<int>(result, "seq"), 2);
    EXPECT_TRUE(json::requireBool(result, "applied"));
    EXPECT_TRUE(json::requireBool(result, "verified"));
    const auto text = app.nextWith("text");
    ASSERT_TRUE(text);
    EXPECT_EQ(json::requireString(*text, "text"), "两盒 eggs");

    refs = inspect(*session, windowRef, 3);
    result = act(*session, windowRef, 4, {{"operation", "click"}, {"ref", refs["Add one"]}});
    EXPECT_FALSE(json::requireBool(result, "verified"));  // a press is never verified
    const auto pressed = app.nextWith("pressed");
    ASSERT_TRUE(pressed);
    EXPECT_EQ(json::requireInteger<int>(*pressed, "pressed"), 1);

    json::Json listing;
    refs = inspect(*session, windowRef, 5, &listing);
    result = act(*session, windowRef, 6, {{"operation", "click"}, {"ref", refs["Remember me"]}});
    const auto checked = app.nextWith("checked");
    ASSERT_TRUE(checked);
    EXPECT_TRUE(json::requireBool(*checked, "checked"));

    // References of an earlier listing are stale once an action was taken.
    send(*session, {{"operation", "click"}, {"seq", 7}, {"windowRef", windowRef}, {"ref", refs["Add one"]}});
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    EXPECT_TRUE(atEndOfOutput(session->output(), std::chrono::seconds(2)));
    EXPECT_FALSE(app.next(std::chrono::milliseconds(300)).has_value());
}

TEST_F(WindowAXSessionTest, aRefusedConfirmationChangesNothingAndEndsTheSession) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const std::string windowRef = json::requireString(share(session, app), "windowRef");
    const auto refs = inspect(*session, windowRef, 1);
    send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Add one")}});
    ASSERT_TRUE(typeIntoAlert(kConfirmation, kRefuse));
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_DECLINED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    app.tell("toggle");  // the application still answers, and nothing was pressed before
    const auto next = app.nextWith("checked");
    ASSERT_TRUE(next);
}

// As the application ships it, the program finds its English texts beside it: a user whose
// desktop speaks English is asked, and asked again before each action, in English.
TEST_F(WindowAXSessionTest, theShippedProgramAsksInTheDesktopsEnglish) {
    const std::string shipped =
        std::string(VESSIK_BUNDLE_DIR) + "/Contents/Resources/runtime/connector/native/viewcaster";
    if (!std::filesystem::exists(shipped)) GTEST_SKIP() << "the assembled bundle is missing";
    auto app = startApp();
    auto session = std::make_unique<Child>(
        shipped,
        std::vector<std::string>{"--window-ax", "write", "vessik", "dev-1", std::to_string(app.pid()), "formfiller",
                                 std::to_string(app.launchMs())},
        std::vector<std::string>{"DISPLAY=" + m_display, "XDG_CONFIG_HOME=" + m_config.path(),
                                 "XDG_RUNTIME_DIR=" + m_config.path(), "LANG=en_US.UTF-8"});
    // Titles are searched as patterns.
    ASSERT_TRUE(typeIntoAlert("Allow Sharing a Window's Controls\\?", kAllow));
    const auto ready = nextMessage(*session);
    ASSERT_TRUE(ready && json::optionalString(*ready, "type") == "ax-ready");
    const std::string windowRef = json::requireString(*ready, "windowRef");
    const auto refs = inspect(*session, windowRef, 1);
    send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Add one")}});
    ASSERT_TRUE(typeIntoAlert("Confirm This Window Action\\?", kRefuse));
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_DECLINED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(WindowAXSessionTest, commandsOutOfStepEndTheSessionWithAStaleReference) {
    auto app = startApp();
    const struct {
        const char* name;
        std::vector<json::Json> commands;  // sent after "inspect" seq 1 unless the first is the inspect itself
        std::string reason;
        bool inspectFirst;
    } cases[] = {
        {"first inspect carries seq 2", {{{"operation", "inspect"}, {"seq", 2}}}, "WINDOW_AX_STALE_REF", false},
        {"wrong window reference",
         {{{"operation", "inspect"}, {"seq", 2}, {"windowRef", "00000000-0000-0000-0000-000000000000"}}},
         "WINDOW_AX_STALE_REF",
         true},
        {"unknown operation", {{{"operation", "erase"}, {"seq", 2}}}, "WINDOW_AX_STALE_REF", true},
        {"commit without an action", {{{"operation", "commit"}, {"seq", 1}}}, "WINDOW_AX_STALE_REF", true},
        {"preview-only action", {{{"operation", "focus"}, {"seq", 2}, {"ref", "Note"}}}, "WINDOW_AX_STALE_REF", true},
        {"seq not an integer", {{{"operation", "inspect"}, {"seq", 2.0}}}, "WINDOW_AX_TARGET_CHANGED", true},
        {"text with a line feed",
         {{{"operation", "set_text"}, {"seq", 2}, {"ref", "Note"}, {"text", "a\nb"}}},
         "WINDOW_AX_ACTION_FAILED",
         true},
        {"text too long",
         {{{"operation", "set_text"}, {"seq", 2}, {"ref", "Note"}, {"text", std::string(241, 'a')}}},
         "WINDOW_AX_ACTION_FAILED",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<Child> session;
        const std::string windowRef = json::requireString(share(session, app), "windowRef");
        std::map<std::string, std::string> refs;
        if (c.inspectFirst) refs = inspect(*session, windowRef, 1);
        for (auto command : c.commands) {
            if (!command.contains("windowRef") && json::requireString(command, "operation") != "commit") {
                command["windowRef"] = windowRef;
            }
            if (command.contains("ref")) command["ref"] = refs[json::requireString(command, "ref")];
            send(*session, command);
        }
        EXPECT_EQ(stopped(*session), "stopped " + c.reason);
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    EXPECT_FALSE(app.nextWith("text").has_value());  // nothing reached the field
}

TEST_F(WindowAXSessionTest, aControlThatChangedOrACommandDuringAnotherEndsTheSession) {
    auto app = startApp();
    {
        SCOPED_TRACE("check box toggled by the user after the listing");
        std::unique_ptr<Child> session;
        const std::string windowRef = json::requireString(share(session, app), "windowRef");
        const auto refs = inspect(*session, windowRef, 1);
        app.tell("toggle");
        ASSERT_TRUE(app.nextWith("checked"));
        send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Remember me")}});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
    }
    {
        SCOPED_TRACE("check box toggled between the prepare reply and the commit");
        std::unique_ptr<Child> session;
        const std::string windowRef = json::requireString(share(session, app), "windowRef");
        const auto refs = inspect(*session, windowRef, 1);
        send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Remember me")}});
        ASSERT_TRUE(typeIntoAlert(kConfirmation, kAllow));
        ASSERT_TRUE(nextMessage(*session));
        app.tell("toggle");
        ASSERT_TRUE(app.nextWith("checked"));
        send(*session, {{"operation", "commit"}, {"seq", 2}});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
    }
    {
        SCOPED_TRACE("a command while the confirmation is open");
        std::unique_ptr<Child> session;
        const std::string windowRef = json::requireString(share(session, app), "windowRef");
        const auto refs = inspect(*session, windowRef, 1);
        send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Add one")}});
        ASSERT_TRUE(alertShown(kConfirmation));
        send(*session, {{"operation", "inspect"}, {"seq", 3}, {"windowRef", windowRef}});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_TARGET_CHANGED");
    }
    EXPECT_FALSE(app.nextWith("pressed").has_value());
}

TEST_F(WindowAXSessionTest, aLongListingStopsAt160ControlsAndSaysSo) {
    auto app = startApp();
    app.tell("buttons 200");
    ASSERT_TRUE(app.nextWith("buttons"));
    std::unique_ptr<Child> session;
    const std::string windowRef = json::requireString(share(session, app), "windowRef");
    json::Json reply;
    const auto started = Clock::now();
    inspect(*session, windowRef, 1, &reply);
    const auto took = Clock::now() - started;
    ASSERT_FALSE(reply.is_null());
    EXPECT_TRUE(json::requireBool(reply, "truncated"));
    EXPECT_LE(json::requireArray(reply, "controls").size(), 160u);
    // The walk also stops after 6 s; on a machine that quick, the count is what stopped it.
    if (took < std::chrono::milliseconds(5500)) {
        EXPECT_EQ(json::requireArray(reply, "controls").size(), 160u);
    }
}

TEST_F(WindowAXSessionTest, readModeListsControlsButAllowsNoAction) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const std::string windowRef = json::requireString(share(session, app, "read"), "windowRef");
    json::Json reply;
    const auto refs = inspect(*session, windowRef, 1, &reply);
    for (const auto& control : json::requireArray(reply, "controls")) {
        EXPECT_FALSE(json::requireBool(control, "canClick"));
        EXPECT_FALSE(json::requireBool(control, "canSetText"));
    }
    send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Add one")}});
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_STALE_REF");
    EXPECT_FALSE(app.nextWith("pressed").has_value());
}

TEST_F(WindowAXSessionTest, refusesApplicationsThatAreNotTheNamedEligibleOneBeforeAnyDialog) {
    auto app = startApp();
    auto denied = startApp("proxyhelper", "Rules");
    const struct {
        const char* name;
        const TargetApp& app;
        std::string bundleID;
        std::int64_t launchOffset;
        std::string reason;
    } cases[] = {
        {"on the deny list", denied, "proxyhelper", 0, "WINDOW_AX_TARGET_CHANGED"},
        {"another bundle", app, "formfill", 0, "WINDOW_AX_TARGET_CHANGED"},
        {"launched 2 ms apart", app, "formfiller", 2, "WINDOW_AX_TARGET_CHANGED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = startSession(c.app, "write", c.bundleID, c.launchOffset);
        EXPECT_EQ(stopped(*session), "stopped " + c.reason);
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    {
        SCOPED_TRACE("launched 1 ms apart still matches");
        auto session = startSession(app, "write", "formfiller", 1);
        ASSERT_TRUE(typeIntoAlert(kWindowConsent, kRefuse));
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_DECLINED");
    }
    {
        SCOPED_TRACE("without the accessibility grant");
        grant(true, false);
        auto session = startSession(app);
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_PERMISSION");
    }
}

TEST_F(WindowAXSessionTest, withoutARequestedApplicationTheUserPicksOneAmongTheEligible) {
    auto denied = startApp("proxyhelper", "Rules");
    auto app = startApp();
    auto session = startViewcaster({"--window-ax", "write", "dorvo", "dev-1"});
    // The denied application is not offered, so the only entry is the allowed one.
    ASSERT_TRUE(typeIntoAlert(kApplicationChoice, kAllow));
    ASSERT_TRUE(typeIntoAlert(kWindowConsent, kAllow));
    const auto ready = nextMessage(*session);
    ASSERT_TRUE(ready);
    EXPECT_EQ(json::requireString(*ready, "type"), "ax-ready");
    EXPECT_EQ(json::requireInteger<pid_t>(json::requireObject(*ready, "target"), "pid"), app.pid());
}

// An application busy for a moment (longer than a read's time-out) keeps the session; one that
// stays hung ends it within a few seconds.
TEST_F(WindowAXSessionTest, aBriefSilenceKeepsTheSessionButAHungApplicationEndsIt) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const std::string windowRef = json::requireString(share(session, app), "windowRef");
    app.tell("hang 1800");
    const auto early = nextMessage(*session, std::chrono::milliseconds(3000));
    EXPECT_FALSE(early) << "the session said " << json::dump(*early);
    EXPECT_FALSE(inspect(*session, windowRef, 1).empty());

    const auto started = Clock::now();
    app.tell("hang 10000");
    EXPECT_EQ(stopped(*session, std::chrono::seconds(8)), "stopped WINDOW_AX_TARGET_CHANGED");
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(6));
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

// A busy application may answer its first reads late: its window is still offered, not taken for
// none (which would end the session as the user's refusal, with no alert).
TEST_F(WindowAXSessionTest, anApplicationThatAnswersLateAtTheStartStillHasItsWindowOffered) {
    auto app = startApp();
    app.tell("hang 2000");
    std::unique_ptr<Child> session;
    const auto ready = share(session, app);
    EXPECT_EQ(json::optionalString(ready, "type").value_or(""), "ax-ready") << json::dump(ready);
    session->kill(SIGTERM);
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
}

TEST_F(WindowAXSessionTest, theWatchdogEndsTheSessionWhileAConfirmationIsOpen) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const std::string windowRef = json::requireString(share(session, app), "windowRef");
    const auto refs = inspect(*session, windowRef, 1);
    send(*session, {{"operation", "click"}, {"seq", 2}, {"windowRef", windowRef}, {"ref", refs.at("Add one")}});
    ASSERT_TRUE(alertShown(kConfirmation));
    app.tell("minimize");
    EXPECT_EQ(stopped(*session, std::chrono::seconds(3)), "stopped WINDOW_AX_TARGET_CHANGED");
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    EXPECT_FALSE(app.nextWith("pressed").has_value());
}

TEST_F(WindowAXSessionTest, theCallerEndsTheSessionByClosingInputOrWithSigterm) {
    auto app = startApp();
    {
        SCOPED_TRACE("input closed while the window dialog is open");
        auto session = startSession(app);
        EXPECT_TRUE(alertShown(kWindowConsent));
        session->closeInput();
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
        EXPECT_TRUE(atEndOfOutput(session->output(), std::chrono::seconds(2)));
    }
    {
        SCOPED_TRACE("a line of 20,000 bytes");
        std::unique_ptr<Child> session;
        share(session, app);
        session->write(std::string(20000, 'x'));
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
        EXPECT_TRUE(atEndOfOutput(session->output(), std::chrono::seconds(2)));
    }
    {
        SCOPED_TRACE("SIGTERM while sharing");
        std::unique_ptr<Child> session;
        share(session, app);
        session->kill(SIGTERM);
        // The same end as the panel's stop button.
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
        EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
    }
    app.tell("toggle");
    EXPECT_TRUE(app.nextWith("checked").has_value());  // the application lives on, untouched
}

TEST_F(WindowAXSessionTest, previewProbesAnswerWhereTheWindowNumbersCanBeRead) {
    EXPECT_EQ(runTool(builtProgram("viewcaster"), {"--window-ax-navigation-capability"}).output,
              "vessik.window-ax-navigation.v1\n");
    EXPECT_EQ(runTool(builtProgram("viewcaster"), {"--window-ax-preview-capability"}).output,
              "vessik.window-ax-preview.v1\n");
}

TEST_F(WindowAXSessionTest, thePreviewSendsFramesOfTheSharedWindowWithEveryListing) {
    auto app = startApp();
    std::unique_ptr<Child> session;
    const auto ready = share(session, app, "write", true);
    ASSERT_EQ(json::requireString(ready, "type"), "ax-ready");
    EXPECT_EQ(json::requireString(ready, "preview"), "vessik.window-ax-preview.v1");
    EXPECT_EQ(json::requireInteger<std::uint32_t>(ready, "nativeWindowId"), app.window);
    const std::string windowRef = json::requireString(ready, "windowRef");

    json::Json reply;
    auto refs = inspect(*session, windowRef, 1, &reply);
    ASSERT_FALSE(reply.is_null());
    const auto& frame = json::requireObject(reply, "frame");
    EXPECT_EQ(json::requireInteger<std::uint32_t>(frame, "nativeWindowId"), app.window);
    EXPECT_EQ(json::requireString(frame, "mimeType"), "image/jpeg");
    // The 420 x 520 window at one and a half times its size.
    EXPECT_EQ(json::requireInteger<int>(frame, "width"), 630);
    EXPECT_EQ(json::requireInteger<int>(frame, "height"), 780);
    EXPECT_EQ(jpegSize(json::requireString(frame, "imageBase64")), std::make_pair(630, 780));
    EXPECT_LE(json::requireString(frame, "imageBase64").size(), 786'432u * 4 / 3 + 4);
    for (const auto& control : json::requireArray(reply, "controls")) {
        SCOPED_TRACE(json::requireString(control, "title"));
        const auto& navigation = json::requireObject(control, "navigation");
        const bool clickable = json::requireBool(control, "canClick");
        EXPECT_EQ(control.contains("bounds"), clickable);
        if (clickable) {
            for (const auto& value : json::requireArray(control, "bounds")) {
                EXPECT_GE(value.get<double>(), 0);
                EXPECT_LE(value.get<double>(), 1);
            }
        }
        if (json::requireString(control, "title") == "Volume") {
            EXPECT_EQ(json::requireString(control, "value"), "10.0");
            EXPECT_TRUE(json::requireBool(navigation, "drag"));
            EXPECT_TRUE(json::requireBool(navigation, "increment"));
        }
    }

    auto result = act(*session, windowRef, 2, {{"operation", "drag"}, {"ref", refs["Volume"]}, {"fraction", 1}});
    EXPECT_TRUE(json::requireBool(result, "verified"));
    auto volume = app.nextWith("volume");
    ASSERT_TRUE(volume);
    EXPECT_EQ(json::requireInteger<int>(*volume, "volume"), 50);

    refs = inspect(*session, windowRef, 3);
    result = act(*session, windowRef, 4, {{"operation", "decrement"}, {"ref", refs["Volume"]}});
    volume = app.nextWith("volume");
    ASSERT_TRUE(volume);
    EXPECT_EQ(json::requireInteger<int>(*volume, "volume"), 49);

    refs = inspect(*session, windowRef, 5);
    result = act(*session, windowRef, 6, {{"operation", "focus"}, {"ref", refs["Note"]}});
    EXPECT_TRUE(json::requireBool(result, "verified"));
    // Closing the confirmation may first hand the focus back to another control.
    bool noteFocused = false;
    for (int i = 0; i < 5 && !noteFocused; ++i) {
        const auto focus = app.nextWith("focus");
        if (!focus) break;
        noteFocused = json::requireString(*focus, "focus") == "Note";
    }
    EXPECT_TRUE(noteFocused);

    refs = inspect(*session, windowRef, 7);
    send(*session,
         {{"operation", "drag"}, {"seq", 8}, {"windowRef", windowRef}, {"ref", refs["Volume"]}, {"fraction", 1.2}});
    EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_ACTION_FAILED");
}

TEST_F(WindowAXSessionTest, everyFrameShowsTheWindowsOwnContentsWhereAnotherWindowCoversIt) {
    auto app = startApp();
    ASSERT_TRUE(
        runTool("/usr/bin/xdotool", {"windowmove", "--sync", std::to_string(app.window), "100", "100"}).exitedWith(0));
    ASSERT_TRUE(placeAgrees(app)) << "the application never reported where its window went";
    std::unique_ptr<Child> session;
    const auto ready = share(session, app, "write", true);
    ASSERT_EQ(json::requireString(ready, "type"), "ax-ready");
    const std::string windowRef = json::requireString(ready, "windowRef");
    // From now on the application paints nothing the server asks for: a covered part that a
    // frame shows is what the server kept of the window, never a fresh painting.
    app.tell("freeze");
    ASSERT_TRUE(app.nextWith("frozen"));
    json::Json reply;
    inspect(*session, windowRef, 1, &reply);
    ASSERT_FALSE(reply.is_null());
    const auto inView = decodePicture(json::requireString(json::requireObject(reply, "frame"), "imageBase64"));
    ASSERT_LT(redShare(inView), 0.01);

    auto cover = openWindow("none", "", "cover", "Cover", 300, 200, "ff0000");
    ASSERT_TRUE(
        runTool("/usr/bin/xdotool", {"windowmove", "--sync", std::to_string(cover.id), "150", "250"}).exitedWith(0));
    ASSERT_TRUE(runTool("/usr/bin/xdotool", {"windowraise", std::to_string(cover.id)}).exitedWith(0));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Several listings, with preview passes between them.
    for (int seq = 2; seq <= 4; ++seq) {
        SCOPED_TRACE(seq);
        json::Json later;
        inspect(*session, windowRef, seq, &later);
        ASSERT_FALSE(later.is_null());
        const auto covered = decodePicture(json::requireString(json::requireObject(later, "frame"), "imageBase64"));
        EXPECT_LT(redShare(covered), 0.01) << "the covering window shows in the picture";
        EXPECT_LT(meanDifference(inView, covered), 4.0);
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    session->closeInput();
    EXPECT_EQ(session->waitExit(std::chrono::seconds(5)), 0);
}

TEST_F(WindowAXSessionTest, thePreviewEndsWhenScreenRecordingIsRevokedOrThePanelIsStopped) {
    auto app = startApp();
    {
        SCOPED_TRACE("revoked");
        std::unique_ptr<Child> session;
        share(session, app, "read", true);
        grant(false, true);
        EXPECT_EQ(stopped(*session, std::chrono::seconds(3)), "stopped WINDOW_AX_SCREEN_PERMISSION");
        grant(true, true);
    }
    {
        SCOPED_TRACE("stop button");
        std::unique_ptr<Child> session;
        share(session, app, "read", true);
        // Shown, not only made: a click on a panel still being mapped went nowhere.
        const xcb_window_t panel = visibleWindow("Dorvo · Order form");
        ASSERT_NE(panel, XCB_NONE);
        // The stop button spans the panel's width 12 points above its bottom edge.
        ASSERT_TRUE(
            runTool("/usr/bin/xdotool", {"mousemove", "--window", std::to_string(panel), "190", "274", "click", "1"})
                .exitedWith(0));
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_CLOSED");
    }
    {
        SCOPED_TRACE("without screen recording");
        grant(false, true);
        auto session = startViewcaster({"--window-ax-preview", "read", "dorvo", "dev-1"});
        EXPECT_EQ(stopped(*session), "stopped WINDOW_AX_SCREEN_PERMISSION");
    }
}

}  // namespace
}  // namespace vessik::test
