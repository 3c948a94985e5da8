/*
 * Shows the marketplace sheet on top of a real model and a fake marketplace, then checks what a
 * user would see: texts, enabled buttons, positions and focus. The fake answers command words such
 * as "list", "catalogue" or "add" with shell snippets, so a test scripts the answers first, opens
 * the sheet or clicks, and pumps the event loop until the model is idle. Results travel from the
 * snippet through the model to the widgets, which are found by object name. The interface language
 * is process-wide state in UserDefaults, so tests set it before opening a sheet and remove it when
 * they end.
 */
#include "marketplace/ConnectorMarketplaceView.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>
#include <QTest>
#include <QThread>

#include "localization/FittedText.h"
#include "localization/UILanguageChoice.h"
#include "marketplace/FakeMarketplace.h"
#include "marketplace/MarketplaceEntryCard.h"
#include "marketplace/MarketplaceSettingsSheet.h"
#include "platform/defaults/UserDefaults.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeMarketplace;
using test::succeed;

// Creates the process's one QApplication on first use; later calls return at once. The
// configuration directory must be in the environment before the application exists, so that
// settings looked up under it land in the temporary directory. The application is deliberately
// left alive until the process ends, because widgets of later tests need it too.
void ensureApplication() {
    if (QApplication::instance()) return;
    static test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // QApplication keeps a reference to argc and the argv pointer for its whole life, so both have
    // to be static rather than locals of this call.
    static int argc = 1;
    static char name[] = "marketplace-sheet-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Polls the condition on this thread while running the event loop, without which process results
// and repaints would not arrive. The condition is tested before the clock, so one that already
// holds returns true without handling a single event; callers therefore wait for something that
// the action itself changes. It may also have side effects: some callers scroll inside it on every
// poll.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Gives up the processor briefly, since processEvents returns straight away when nothing
        // is pending and the loop would otherwise spin.
        QThread::msleep(2);
    }
    return true;
}

// Builds one install choice as JSON: choice("npm", 4, true) gives
// {"kind":"npm","index":4,"label":"l","supported":true}. Texts are pasted in unescaped, here and
// in the two builders below, so arguments must not contain quotes or backslashes.
std::string choice(const std::string& kind, int index, bool supported) {
    return R"({"kind":")" + kind + R"(","index":)" + std::to_string(index) + R"(,"label":"l","supported":)" +
           (supported ? "true" : "false") + "}";
}

// Derives the visible texts from the id, so a card can be recognised by them: id "e" gets the name
// "e-name" and the title "Title e". The choices argument is a ready comma-joined list of objects;
// an empty string yields an empty array, an entry with nothing to install.
std::string entry(const std::string& id, const std::string& choices) {
    return R"({"id":")" + id + R"(","name":")" + id + R"(-name","title":"Title )" + id +
           R"(","version":"1.0","description":"About )" + id + R"(","recordDigest":"h","choices":[)" + choices + "]}";
}

// The enabled flag and the status are independent: a record can be installed but disabled, or
// removed while still flagged enabled. The fields argument is a comma-joined list of objects like
// kFields, or empty for a service without settings.
std::string installation(const std::string& id, bool enabled, const std::string& status, const std::string& fields) {
    return R"({"id":")" + id + R"(","title":"Service )" + id + R"(","version":"2","name":"n","enabled":)" +
           (enabled ? "true" : "false") + R"(,"status":")" + status + R"(","fields":[)" + fields + "]}";
}

// One required secret with a default and one optional plain field without, so a settings form
// built from them shows both a masked, prefilled input and an empty, readable one. The tests rely
// on this order when they index the inputs.
const std::string kFields =
    R"({"key":"token","label":"Token","description":"The key","required":true,"secret":true,"default":"s3cret"},)"
    R"({"key":"units","label":"Units","description":"","required":false,"secret":false,"default":""})";

// Shares one fake, one state directory and one model among the steps of a test; gtest builds a
// fresh fixture for every test, so nothing carries over except the process-wide language
// preference.
class MarketplaceSheet : public ::testing::Test {
protected:
    MarketplaceSheet() {
        ensureApplication();
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
        // The list holds an enabled, a disabled and a removed record, and the catalogue has an
        // entry for each way a choice can be picked or be absent. The "add" snippet first copies
        // its standard input to a file one directory above the script, where addRequest() reads it
        // back.
        m_fake.answers({
            {"list", succeed("[" + installation("i1", true, "installed", "") + "," +
                             installation("i2", false, "installed", kFields) + "," +
                             installation("i3", true, "removed", "") + "]")},
            {"catalogue",
             succeed(R"({"servers":[)" + entry("otherFirst", choice("npm", 0, true) + "," + choice("remote", 1, true)) +
                     "," + entry("remoteOff", choice("remote", 0, false) + "," + choice("npm", 4, true)) + "," +
                     entry("onlyOff", choice("remote", 0, false)) + "," + entry("none", "") + R"(],"nextCursor":""})")},
            {"add", "cp /dev/stdin \"$(dirname \"$0\")/../add-request\"; " +
                        succeed(R"({"installation":)" + installation("i9", true, "installed", "") +
                                R"(,"needsConfiguration":false})")},
            {"update-check", test::report("MCP_KEY_UNAVAILABLE")},
        });
    }
    // Without this the language would leak into whichever test runs next in the same process.
    ~MarketplaceSheet() override { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    // Shows a sheet on the given tab and waits for its opening load, which takes two runs: the
    // list and the first catalogue page. The run count is part of the wait because an idle model
    // could also mean that nothing has started. EXPECT is used since a fatal assertion cannot
    // return from a function with a result; the sheet is handed back even after a timeout.
    std::unique_ptr<ConnectorMarketplaceView> open(int tab) {
        auto sheet = std::make_unique<ConnectorMarketplaceView>(&m_model, tab);
        sheet->show();
        EXPECT_TRUE(waitUntil([&] { return m_fake.runs() >= 2 && !m_model.busy(); }));
        return sheet;
    }
    // Looks a card up by its "entryId" property, not by its text, and gives null when no such card
    // has been built.
    MarketplaceEntryCard* card(ConnectorMarketplaceView& sheet, const QString& id) {
        for (auto* candidate : sheet.findChildren<MarketplaceEntryCard*>())
            if (candidate->property("entryId").toString() == id) return candidate;
        return nullptr;
    }
    // The same lookup for installed rows. Search again after an operation instead of keeping the
    // pointer, as rows can be made anew when the list is published.
    QWidget* row(ConnectorMarketplaceView& sheet, const QString& id) {
        for (auto* candidate : sheet.findChildren<QWidget*>("mcp.installation"))
            if (candidate->property("installationId").toString() == id) return candidate;
        return nullptr;
    }
    // Each "add" run overwrites the file, so this is the request of the latest one.
    std::string addRequest() { return test::readFile(m_fake.runtime() + "/add-request"); }

    // Declaration order matters: the model's initializer below asks the fake for its resources and
    // the state directory for its path, so both must come first. Destruction runs the other way,
    // so the model goes before what it was built on.
    FakeMarketplace m_fake;
    test::TempDir m_state;
    // The lambda captures the resources path by value and so holds no reference to m_fake.
    ConnectorMarketplaceModel m_model{
        m_state.path(), {[resources = m_fake.resources()] { return std::optional<std::string>(resources); }, 20s}};
};

TEST_F(MarketplaceSheet, openingLoadsInstalledThenTheFirstPage) {
    auto sheet = open(0);
    // The model keeps the removed record, three in total; leaving it out is the view's doing,
    // which is why the tab below counts two. The disabled i2 is among those two, since the count
    // goes by status and not by the enabled flag.
    EXPECT_EQ(m_model.installations().size(), 3u);
    EXPECT_EQ(m_model.entries().size(), 4u);
    auto* tabs = sheet->findChild<QTabBar*>("mcp.tabs");
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("发现服务"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("已安装 · 2"));                 // the removed one is not counted
    EXPECT_TRUE(sheet->findChild<QPushButton*>("mcp.loadMore")->isVisible());  // an empty cursor is a cursor
    EXPECT_FALSE(sheet->findChild<QWidget*>("mcp.busy")->isVisible());
    EXPECT_FALSE(sheet->findChild<QLabel*>("mcp.message")->isVisible());
    EXPECT_EQ(sheet->findChild<QLineEdit*>("mcp.search")->placeholderText(), QStringLiteral("搜索 MCP 服务"));
    EXPECT_GE(sheet->width(), 820);
    EXPECT_GE(sheet->height(), 650);
}

// A supported remote choice wins wherever it stands: in "otherFirst" it comes second, after a
// supported npm choice, and is still sent. In "remoteOff" the remote one is unsupported, so npm is
// taken. With no supported choice at all the button stays disabled.
TEST_F(MarketplaceSheet, addPrefersASupportedRemoteChoice) {
    auto sheet = open(0);
    const struct {
        const char* id;
        bool enabled;
        // A literal piece of the JSON request, so the match depends on the request being written
        // without spaces and with "index" directly before "kind". For "remoteOff" the index is 4,
        // the number the choice carries, not 1, its position in the array.
        const char* kindAndIndex;
    } cases[] = {
        {"otherFirst", true, R"("index":1,"kind":"remote")"},
        {"remoteOff", true, R"("index":4,"kind":"npm")"},
        {"onlyOff", false, ""},
        {"none", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto* found = card(*sheet, c.id);
        ASSERT_TRUE(found);
        auto* add = found->findChild<QPushButton*>("mcp.add");
        EXPECT_EQ(add->isEnabled(), c.enabled);
        if (!c.enabled) continue;
        // Taken before the click, because the count runs on across the cases. Two more runs are
        // awaited, the addition and the run that follows it, so the checks do not fall between
        // them.
        const int before = m_fake.runs();
        add->click();
        ASSERT_TRUE(waitUntil([&] { return m_fake.runs() >= before + 2 && !m_model.busy(); }));
        EXPECT_NE(addRequest().find(c.kindAndIndex), std::string::npos) << addRequest();
        EXPECT_EQ(sheet->findChild<QLabel*>("mcp.message")->text(), QStringLiteral("已添加，可在 Dorvo 使用。"));
    }
}

TEST_F(MarketplaceSheet, whileBusyButtonsAreDisabledAndReturnStartsNothing) {
    auto sheet = open(0);
    // The list answer is slow enough for the busy state to be inspected. The catalogue answer is
    // empty on purpose: had a search run after all, the four entries loaded at the start would be
    // gone by the last check.
    m_fake.answers({{"list", "sleep 1; " + succeed("[]")}, {"catalogue", succeed(R"({"servers":[]})")}});
    const int runs = m_fake.runs();
    (void)m_model.loadInstalled();
    // No event loop runs between the call and this check: a QCoro task starts executing at once,
    // so the model has to be busy by the time loadInstalled() returns. Dropping the returned task
    // does not cancel it.
    ASSERT_TRUE(m_model.busy());
    EXPECT_TRUE(sheet->findChild<QWidget*>("mcp.busy")->isVisible());
    EXPECT_FALSE(sheet->findChild<QPushButton*>("mcp.searchButton")->isEnabled());
    EXPECT_FALSE(sheet->findChild<QPushButton*>("mcp.loadMore")->isEnabled());
    EXPECT_FALSE(card(*sheet, "otherFirst")->findChild<QPushButton*>("mcp.add")->isEnabled());
    auto* search = sheet->findChild<QLineEdit*>("mcp.search");
    // The search field is the exception among the disabled controls: typing goes on and reaches
    // the model's query, while Return starts no run.
    EXPECT_TRUE(search->isEnabled());
    QTest::keyClicks(search, "typed");
    QTest::keyClick(search, Qt::Key_Return);
    EXPECT_EQ(m_model.query(), "typed");
    ASSERT_TRUE(waitUntil([&] { return !m_model.busy(); }));
    EXPECT_EQ(m_fake.runs(), runs + 1);       // only the load
    EXPECT_EQ(m_model.entries().size(), 4u);  // no search ran
}

// Which buttons a row has depends on its record: the enabled i1 offers Disable, the disabled i2
// does not but still offers settings, update and removal. The removed i3 has no row at all.
TEST_F(MarketplaceSheet, installedTabListsOnlyInstalledWithTheirButtons) {
    auto sheet = open(1);
    EXPECT_EQ(sheet->findChild<QTabBar*>("mcp.tabs")->currentIndex(), 1);
    EXPECT_TRUE(row(*sheet, "i1"));
    EXPECT_TRUE(row(*sheet, "i2"));
    EXPECT_FALSE(row(*sheet, "i3"));
    EXPECT_EQ(row(*sheet, "i1")->findChild<QLabel*>("mcp.state")->text(), QStringLiteral("已就绪"));
    EXPECT_TRUE(row(*sheet, "i1")->findChild<QPushButton*>("mcp.disable"));
    auto* off = row(*sheet, "i2");
    EXPECT_EQ(off->findChild<QLabel*>("mcp.state")->text(), QStringLiteral("未启用"));
    EXPECT_FALSE(off->findChild<QPushButton*>("mcp.disable"));
    EXPECT_TRUE(off->findChild<QPushButton*>("mcp.settings"));
    EXPECT_TRUE(off->findChild<QPushButton*>("mcp.update"));
    EXPECT_TRUE(off->findChild<QPushButton*>("mcp.remove"));

    // A failure stays visible in both tabs until the next operation.
    off->findChild<QPushButton*>("mcp.update")->click();
    // The fixture answers "update-check" with a failure report. Waiting for the message as well as
    // for idle ensures that the outcome has been recorded before the text is compared.
    ASSERT_TRUE(waitUntil([&] { return !m_model.busy() && m_model.message(); }));
    const QString failure = QStringLiteral("已保存凭据的保护密钥暂时无法读取，原配置保留。（MCP_KEY_UNAVAILABLE）");
    EXPECT_EQ(sheet->findChild<QLabel*>("mcp.message")->text(), failure);
    sheet->setSelectedTab(0);
    EXPECT_TRUE(sheet->findChild<QLabel*>("mcp.message")->isVisible());
    // A tab number outside the two existing tabs is kept as given and not clamped. The view is a
    // temporary that is never shown.
    EXPECT_EQ(ConnectorMarketplaceView(&m_model, 7).selectedTab(), 7);
}

TEST_F(MarketplaceSheet, settingsShowDefaultsMaskSecretsAndCancelForgetsTypedValues) {
    auto sheet = open(1);
    row(*sheet, "i2")->findChild<QPushButton*>("mcp.settings")->click();
    // settingsSheet() is null until the editor exists, so the pointer is tested before it is used.
    // The editor appears some time after the click, through the event loop.
    ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() && sheet->settingsSheet()->isVisible(); }));
    auto* settings = sheet->settingsSheet();
    EXPECT_EQ(settings->size(), QSize(620, 460));
    const auto inputs = settings->findChildren<QLineEdit*>("mcp.field");
    // Fatal, because the lines below index the list: 0 is the token and 1 the units, in the order
    // of kFields.
    ASSERT_EQ(inputs.size(), 2);
    EXPECT_EQ(inputs[0]->echoMode(), QLineEdit::Password);
    EXPECT_EQ(inputs[0]->text(), QStringLiteral("s3cret"));
    EXPECT_EQ(inputs[1]->echoMode(), QLineEdit::Normal);
    EXPECT_TRUE(inputs[1]->text().isEmpty());
    EXPECT_TRUE(settings->findChild<QLabel*>(QString(), Qt::FindChildrenRecursively));

    QTest::keyClicks(inputs[1], "metric");
    // Typing writes straight into the model under the field's key, without a save. That is why
    // Cancel has something to forget.
    EXPECT_EQ(m_model.values().at("units"), "metric");
    settings->findChild<QPushButton*>("mcp.cancel")->click();
    EXPECT_FALSE(m_model.editing());
    EXPECT_TRUE(m_model.values().empty());
    // The old editor goes away later than the click. Reopening before it has gone could find the
    // old inputs, still holding "metric", instead of fresh ones.
    ASSERT_TRUE(waitUntil([&] { return !sheet->settingsSheet(); }));

    row(*sheet, "i2")->findChild<QPushButton*>("mcp.settings")->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() != nullptr; }));
    EXPECT_TRUE(sheet->settingsSheet()->findChildren<QLineEdit*>("mcp.field")[1]->text().isEmpty());

    // Escape is the platform's dismissal: the editor closes, the values stay.
    QTest::keyClick(sheet->settingsSheet(), Qt::Key_Escape);
    // In contrast to Cancel above, which left values() empty, the prefilled default of the token
    // is still there although nothing was typed this time.
    EXPECT_FALSE(m_model.editing());
    EXPECT_EQ(m_model.values().at("token"), "s3cret");
}

// The operation belongs to the model, not to the sheet: the view is hidden and then destroyed
// while the "list" snippet still sleeps, and the result must arrive without it.
TEST_F(MarketplaceSheet, escapeClosesWhileBusyAndTheOperationStillLands) {
    auto sheet = open(0);
    m_fake.answers({{"list", "sleep 1; " + succeed("[]")}});
    (void)m_model.loadInstalled();
    QTest::keyClick(sheet.get(), Qt::Key_Escape);
    EXPECT_FALSE(sheet->isVisible());
    sheet.reset();
    ASSERT_TRUE(waitUntil([&] { return !m_model.busy(); }));
    // The opening load had put three records here, so an empty list proves that the later answer
    // was taken in.
    EXPECT_TRUE(m_model.installations().empty());
}

TEST_F(MarketplaceSheet, englishComesFromTheSharedTableAndDataStaysVerbatim) {
    // Replaces the Chinese set by the fixture, and has to come before open() so that the sheet is
    // built in English.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    auto sheet = open(0);
    auto* tabs = sheet->findChild<QTabBar*>("mcp.tabs");
    EXPECT_EQ(tabs->tabText(0), QStringLiteral("Discover"));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("Installed · 2"));
    EXPECT_EQ(sheet->findChild<QPushButton*>("mcp.done")->text(), QStringLiteral("Done"));
    EXPECT_EQ(card(*sheet, "none")->findChild<QPushButton*>("mcp.add")->text(), QStringLiteral("Add"));
    EXPECT_EQ(sheet->findChild<QLineEdit*>("mcp.search")->placeholderText(), QStringLiteral("Search MCP services"));

    // The language follows the stored choice while the sheet is open.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    // The change reaches the sheet through the event loop, hence the wait. The second tab needs
    // none of its own: once the first has changed, its text is expected to have changed too, with
    // the count intact.
    ASSERT_TRUE(waitUntil([&] { return tabs->tabText(0) == QStringLiteral("发现服务"); }));
    EXPECT_EQ(tabs->tabText(1), QStringLiteral("已安装 · 2"));
}

// Real titles and versions are short: with room beside them they show whole, in either language,
// at the size the sheet opens with. Latin text advances by fractions of a pixel, so a label given
// exactly the rounded width of its text must still not count it as too long.
TEST(MarketplaceFit, shortTextsShowWholeWhereThereIsRoom) {
    ensureApplication();
    // Titles and versions of different letter widths and lengths. There are eight of them, and the
    // waits for eight cards and eight rows below have to change along with this list.
    const std::vector<std::pair<std::string, std::string>> named = {
        {"Weather", "1.2.0"}, {"Clock", "0.9.1"}, {"Notes", "2.0.3"},     {"Files", "0.4.0"},
        {"Search", "1.10.2"}, {"Maps", "3.1"},    {"Calendar", "0.12.7"}, {"Mail", "5.0.0-beta.2"},
    };
    std::string servers;
    std::string installed;
    // Builds the catalogue and the installed list from the same pairs, with ids e0 to e7 and i0 to
    // i7. The comma goes before every item but the first, as JSON allows none at the end.
    for (std::size_t i = 0; i < named.size(); ++i) {
        const auto& [title, version] = named[i];
        const std::string id = "e" + std::to_string(i);
        servers += std::string(i ? "," : "") + R"({"id":")" + id + R"(","name":"dorvo-)" + title + R"(","title":")" +
                   title + R"(","version":")" + version + R"(","description":"About )" + title +
                   R"(","recordDigest":"h","choices":[)" + choice("remote", 0, true) + "]}";
        installed += std::string(i ? "," : "") + R"({"id":"i)" + std::to_string(i) + R"(","title":")" + title +
                     R"(","version":")" + version + R"(","name":"n","enabled":true,"status":"installed","fields":[]})";
    }
    FakeMarketplace fake;
    fake.answers(
        {{"list", succeed("[" + installed + "]")}, {"catalogue", succeed(R"({"servers":[)" + servers + "]}")}});
    test::TempDir state;
    ConnectorMarketplaceModel model{
        state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 20s}};

    for (const char* language : {"zh-Hans", "en"}) {
        SCOPED_TRACE(language);
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        // The fake and the model outlive both rounds and the run count keeps growing, so the
        // second sheet's load is recognised by two runs beyond this number, not by a total of two.
        const int before = fake.runs();
        ConnectorMarketplaceView sheet(&model, 0);
        sheet.resize(sheet.minimumSize());
        sheet.show();
        ASSERT_TRUE(waitUntil([&] { return fake.runs() >= before + 2 && !model.busy(); }));
        // The model being idle does not mean that the cards exist yet; they are waited for
        // separately. The short wait after it lets the layout give the labels their final widths,
        // on which the fitting depends.
        ASSERT_TRUE(waitUntil([&] { return sheet.findChildren<MarketplaceEntryCard*>().size() == 8; }));
        QTest::qWait(50);
        // text() is what the label currently shows and fullText() what it was given, so equality
        // means nothing was cut. U+2026 is the ellipsis that marks a cut text.
        const auto whole = [](const QWidget* within, const char* name) {
            for (auto* text : within->findChildren<FittedText*>(name)) {
                EXPECT_EQ(text->text().toStdString(), text->fullText().toStdString())
                    << name << " at width " << text->width();
                EXPECT_FALSE(text->text().endsWith(QChar(0x2026))) << name;
            }
        };
        for (const char* name : {"mcp.entryTitle", "mcp.entryVersion", "mcp.entryName", "mcp.entryDescription"})
            whole(&sheet, name);

        sheet.setSelectedTab(1);
        ASSERT_TRUE(waitUntil([&] { return sheet.findChildren<QWidget*>("mcp.installation").size() == 8; }));
        QTest::qWait(50);
        for (const char* name : {"mcp.installationTitle", "mcp.installationVersion"}) whole(&sheet, name);
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

// A publish leaves both lists where the user had them: the same scroll position, and the control
// that was used keeps the focus (or, when the row was made anew without it, its row does).
TEST(MarketplacePlace, listsKeepTheirScrollPositionAndFocusAcrossAPublish) {
    ensureApplication();
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    // Enough items to make both lists much taller than the sheet, so that there is a scroll
    // position to lose.
    constexpr int kCount = 30;
    std::string servers;
    std::string before;
    std::string after;
    // The two installed lists differ in one record: i12 is enabled in the first and disabled in
    // the second.
    for (int i = 0; i < kCount; ++i) {
        const std::string n = std::to_string(i);
        servers += std::string(i ? "," : "") + entry("e" + n, choice("remote", 0, true));
        before += std::string(i ? "," : "") + installation("i" + n, true, "installed", "");
        after += std::string(i ? "," : "") + installation("i" + n, i != 12, "installed", "");
    }
    FakeMarketplace fake;
    // A shell expression for a file beside the script's directory, which gives the fake a memory:
    // "disable" creates the file, and each "list" run checks for it to decide which of the two
    // lists to return. A reload after disabling therefore shows i12 as disabled.
    const std::string marker = "\"$(dirname \"$0\")/../disabled\"";
    fake.answers({
        {"list", "if [ -e " + marker + " ]; then " + succeed("[" + after + "]") + "; else " +
                     succeed("[" + before + "]") + "; fi"},
        {"catalogue", succeed(R"({"servers":[)" + servers + "]}")},
        {"add", succeed(R"({"installation":)" + installation("e9", true, "installed", "") +
                        R"(,"needsConfiguration":false})")},
        {"disable", "touch " + marker + "; " + succeed("{}")},
    });
    test::TempDir state;
    ConnectorMarketplaceModel model{
        state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 20s}};
    ConnectorMarketplaceView sheet(&model, 0);
    sheet.resize(sheet.minimumSize());
    sheet.show();
    sheet.activateWindow();
    // Focus is checked further down, and keyboard focus is only dependable in an active window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&sheet));
    ASSERT_TRUE(waitUntil([&] { return fake.runs() >= 2 && !model.busy(); }));

    // Scrolled down into the middle of the whole catalogue, the user adds a card in view.
    auto* catalogue = sheet.findChild<QScrollArea*>("mcp.catalogue");
    QScrollBar* bar = catalogue->verticalScrollBar();
    // Scrolls to the end on every poll, not once: the bottom moves down as more cards are added,
    // and the loop ends when all thirty exist.
    ASSERT_TRUE(waitUntil([&] {
        bar->setValue(bar->maximum());
        return sheet.findChildren<MarketplaceEntryCard*>().size() == kCount;
    }));
    QTest::qWait(50);
    // Half way down, the list could slip in either direction and be noticed. The check that the
    // position is above zero keeps the later comparison from passing on a list that never
    // scrolled.
    bar->setValue(bar->maximum() / 2);
    const int position = bar->value();
    ASSERT_GT(position, 0);
    QPushButton* add = nullptr;
    // Picks the first "mcp.add" button that lies wholly inside the viewport. With a viewport 400
    // high, a button 30 high at y 380 would end at 410 and be passed over. A real mouse click
    // follows, which must hit something the user could see, without scrolling first.
    for (auto* card : sheet.findChildren<MarketplaceEntryCard*>()) {
        auto* button = card->findChild<QPushButton*>("mcp.add");
        const QPoint at = button->mapTo(catalogue->viewport(), QPoint(0, 0));
        if (!add && at.y() > 0 && at.y() + button->height() < catalogue->viewport()->height()) add = button;
    }
    ASSERT_TRUE(add);
    QTest::mouseClick(add, Qt::LeftButton);
    // Four in total: two runs from opening, then the addition and one more after it.
    ASSERT_TRUE(waitUntil([&] { return fake.runs() >= 4 && !model.busy(); }));
    QTest::qWait(50);
    EXPECT_EQ(bar->value(), position) << "the catalogue stays where it was";
    // The pointer itself is compared, so the card must have survived the publish and not been
    // replaced by an equal one.
    EXPECT_EQ(sheet.focusWidget(), add) << "and its button keeps the focus";

    // The installed list: a row in the middle is disabled, and the list comes back made anew.
    sheet.setSelectedTab(1);
    auto* installed = sheet.findChild<QWidget*>("mcp.installed")->findChild<QScrollArea*>();
    QScrollBar* rows = installed->verticalScrollBar();
    // Scrolls for the same reason as above: the rows need not all exist at once.
    ASSERT_TRUE(waitUntil([&] {
        rows->setValue(rows->maximum());
        return sheet.findChildren<QWidget*>("mcp.installation").size() == kCount;
    }));
    QTest::qWait(50);
    QWidget* row12 = nullptr;
    for (auto* candidate : sheet.findChildren<QWidget*>("mcp.installation"))
        if (candidate->property("installationId").toString() == "i12") row12 = candidate;
    ASSERT_TRUE(row12);
    // Brings the row into view before the position is recorded, so the scrolling done here is not
    // mistaken for movement caused by the operation.
    installed->ensureWidgetVisible(row12);
    QTest::qWait(50);
    const int rowPosition = rows->value();
    ASSERT_GT(rowPosition, 0);
    QTest::mouseClick(row12->findChild<QPushButton*>("mcp.disable"), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !model.busy() && model.message(); }));
    QTest::qWait(50);
    EXPECT_EQ(rows->value(), rowPosition) << "the installed list stays where it was";
    QWidget* focus = sheet.focusWidget();
    ASSERT_TRUE(focus);
    // The buttons sit two levels below their row, so the grandparent of the focused control is the
    // widget that carries "installationId". The old row12 pointer is not used any more, since that
    // row may have been replaced.
    QWidget* focusRow = focus->parentWidget() ? focus->parentWidget()->parentWidget() : nullptr;
    ASSERT_TRUE(focusRow);
    EXPECT_EQ(focusRow->property("installationId").toString(), QStringLiteral("i12")) << "its row keeps the focus";
    // A disabled record has no Disable button, so its absence shows that this row was built from
    // the second list.
    EXPECT_FALSE(focusRow->findChild<QPushButton*>("mcp.disable")) << "the row is the one made anew";
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

// True as soon as one character belongs to the Han script. Full-width punctuation such as "，" or
// "（" is not Han and does not count by itself, and characters stored as surrogate pairs are seen
// as two halves and not recognised.
bool hasChinese(const QString& text) {
    for (const QChar c : text)
        if (c.script() == QChar::Script_Han) return true;
    return false;
}

// Every notice and failure line of the model reaches the message row in the chosen language, a
// failure's code inside it as the script wrote it; in English nothing on the sheet is Chinese.
TEST_F(MarketplaceSheet, everyMessageReadsInTheChosenLanguage) {
    // An addition that asks for configuration makes the model open the settings editor, so this
    // case also covers the message line inside it.
    const std::string needsSettings = succeed(R"({"installation":)" + installation("i9", true, "installed", kFields) +
                                              R"(,"needsConfiguration":true})");
    const std::string current = succeed(R"({"available":false,"entry":)" + entry("e", choice("remote", 0, true)) +
                                        R"(,"choice":)" + choice("remote", 0, true) + "}");
    // One operation and the line it should leave behind: word is the command the operation runs,
    // answer is what the fake replies to it, and the two texts are the expected line in either
    // language.
    struct Case {
        std::string word;
        std::string answer;
        std::function<QCoro::Task<>(ConnectorMarketplaceModel&)> operation;
        QString english;
        QString chinese;
    };
    // Relies on there being an entry with at least one choice, which the catalogue answers of this
    // test and of the fixture provide. These lambdas just return the model's task and are not
    // coroutines themselves, so nothing they capture has to outlive the call.
    const auto install = [](ConnectorMarketplaceModel& model) {
        return model.install(model.entries().front(), model.entries().front().choices.front());
    };
    const auto first = [](ConnectorMarketplaceModel& model) { return model.installations().front(); };
    // Notices and failures are mixed. A catalogue marked stale still succeeds and yields a notice;
    // the flag passed to disable() selects between the words "disable" and "uninstall"; a code
    // without a line of its own, MCP_SOMETHING_NEW, falls back to the general sentence with the
    // code kept in brackets.
    const std::vector<Case> cases{
        {"catalogue", succeed(R"({"servers":[)" + entry("e", choice("remote", 0, true)) + R"(],"stale":true})"),
         [](ConnectorMarketplaceModel& model) { return model.search(false); },
         "The catalogue cannot be refreshed right now; showing the last saved catalogue.",
         "暂时无法刷新，正在显示上次保存的目录。"},
        {"add",
         succeed(R"({"installation":)" + installation("i9", true, "installed", "") + R"(,"needsConfiguration":false})"),
         install, "Added; it can be used in Dorvo.", "已添加，可在 Dorvo 使用。"},
        {"add", needsSettings, install, "Fill in the configuration the service asks for; it can be used once saved.",
         "填写服务要求的配置，保存后即可使用。"},
        {"add", test::report("MCP_NPM_NOT_AVAILABLE"), install,
         "npm was not found on this host, so this local service cannot be installed for now. (MCP_NPM_NOT_AVAILABLE)",
         "此宿主尚未找到 npm，暂时无法安装这个本地服务。（MCP_NPM_NOT_AVAILABLE）"},
        {"update-check", current, [&](ConnectorMarketplaceModel& model) { return model.checkUpdate(first(model)); },
         "Already the current version.", "已是当前版本。"},
        {"enable", test::report("MCP_REQUIRED_FIELD"),
         [&](ConnectorMarketplaceModel& model) { return model.enable(first(model)); },
         "Fill in every required field. (MCP_REQUIRED_FIELD)", "请填写所有必填项。（MCP_REQUIRED_FIELD）"},
        {"enable", succeed("null"), [&](ConnectorMarketplaceModel& model) { return model.enable(first(model)); },
         "Settings saved; it can be used in Dorvo.", "设置已保存，可在 Dorvo 使用。"},
        {"disable", succeed("null"),
         [&](ConnectorMarketplaceModel& model) { return model.disable(first(model), false); },
         "Disabled; later calls to it are refused.", "已停用，后续调用会被拒绝。"},
        {"uninstall", succeed("null"),
         [&](ConnectorMarketplaceModel& model) { return model.disable(first(model), true); },
         "Removed; its configuration and old files are kept.", "已移除，配置和旧文件保留。"},
        {"disable", test::report("MCP_SOMETHING_NEW"),
         [&](ConnectorMarketplaceModel& model) { return model.disable(first(model), false); },
         "The operation did not finish; the existing configuration is kept. (MCP_SOMETHING_NEW)",
         "操作未完成，原配置保留。（MCP_SOMETHING_NEW）"},
    };
    for (const char* language : {"en", "zh-Hans"}) {
        const bool english = std::string(language) == "en";
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        auto sheet = open(0);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(language) + " " + c.word + ": " + c.english.toStdString());
            // The case's own answer first: the first matching answer is the one given.
            m_fake.answers({{c.word, c.answer},
                            {"list", succeed("[" + installation("i1", true, "installed", kFields) + "]")},
                            {"catalogue", succeed(R"({"servers":[)" + entry("e", choice("remote", 0, true)) + "]}")}});
            (void)c.operation(m_model);
            ASSERT_TRUE(waitUntil([&] { return !m_model.busy(); }));
            // One more round, so that updates queued at the moment the model became idle reach the
            // label before it is read.
            QCoreApplication::processEvents();
            auto* message = sheet->findChild<QLabel*>("mcp.message");
            EXPECT_TRUE(message->isVisible());
            EXPECT_EQ(message->text(), english ? c.english : c.chinese);
            // When the operation opened the editor, the same line has to appear there as well,
            // because the editor lies in front of the sheet.
            if (auto* settings = sheet->settingsSheet()) {
                EXPECT_EQ(settings->findChild<QLabel*>("mcp.settingsMessage")->text(), message->text());
            }
            // Goes beyond the message: in the English round every label visible within the sheet
            // is searched for Chinese. Hidden ones are left out, as they are nothing a user reads.
            for (const auto* label : sheet->findChildren<QLabel*>()) {
                if (english && label->isVisibleTo(sheet.get())) {
                    EXPECT_FALSE(hasChinese(label->text())) << label->text().toStdString();
                }
            }
            // Ends any editing that the case started, so the next one begins without a settings
            // editor.
            m_model.setEditing(std::nullopt);
        }
    }
}

// Names, titles, versions and descriptions of any length, with no space to break at, leave
// "添加", the state and "移除" in view: they are cut to the room they have, the description to three
// lines, and nothing widens the sheet or scrolls it sideways.
TEST(MarketplaceLongText, anyLengthKeepsTheControlsInView) {
    ensureApplication();
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    // Ten thousand letters without a break cannot be wrapped at a space, so the labels have to cut
    // them. The same string also serves as a field label, which puts the settings editor under the
    // same strain.
    const std::string huge(10000, 'W');
    const std::string description(300, 'd');
    const std::string field = R"({"key":"k","label":")" + huge + R"(","description":")" + description +
                              R"(","required":true,"secret":false,"default":""})";
    FakeMarketplace fake;
    fake.answers({
        {"list", succeed(R"([{"id":"i1","title":")" + huge + R"(","version":")" + huge +
                         R"(","name":"n","enabled":true,"status":"installed","fields":[)" + field + "]}]")},
        {"catalogue", succeed(R"({"servers":[{"id":"e1","name":")" + huge + R"(","title":")" + huge +
                              R"(","version":")" + huge + R"(","description":")" + description +
                              R"(","recordDigest":"h","choices":[)" + choice("remote", 0, true) + "]}]}")},
    });
    test::TempDir state;
    ConnectorMarketplaceModel model{
        state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 20s}};
    ConnectorMarketplaceView sheet(&model, 0);
    // Set before any data arrives. The size is compared again once the long texts are in, so a
    // label insisting on its full width would show up as a difference.
    sheet.resize(sheet.minimumSize());
    sheet.show();
    ASSERT_TRUE(waitUntil([&] { return fake.runs() >= 2 && !model.busy() && !model.entries().empty(); }));
    ASSERT_TRUE(waitUntil([&] { return sheet.findChild<MarketplaceEntryCard*>() != nullptr; }));
    QTest::qWait(100);
    EXPECT_EQ(sheet.size(), sheet.minimumSize()) << "nothing widened the sheet";

    // Converts the widget's rectangle to sheet coordinates and demands that all of it lies inside,
    // so a control pushed partly over the edge fails too.
    const auto inView = [&](QWidget* widget) {
        const QRect shown(widget->mapTo(&sheet, QPoint(0, 0)), widget->size());
        return widget->isVisible() && sheet.rect().contains(shown);
    };
    auto* catalogue = sheet.findChild<QScrollArea*>("mcp.catalogue");
    EXPECT_EQ(catalogue->horizontalScrollBar()->maximum(), 0) << "no sideways scrolling";
    auto* card = sheet.findChild<MarketplaceEntryCard*>();
    EXPECT_TRUE(inView(card->findChild<QPushButton*>("mcp.add")));
    for (const char* name : {"mcp.entryTitle", "mcp.entryVersion", "mcp.entryName"}) {
        auto* text = card->findChild<FittedText*>(name);
        // The label still knows the complete text; just the shown part is shortened.
        EXPECT_EQ(text->fullText().size(), 10000) << name;
        EXPECT_TRUE(text->text().endsWith(QChar(0x2026))) << name << " is cut with an ellipsis";
        EXPECT_TRUE(inView(text)) << name;
    }
    auto* about = card->findChild<FittedText*>("mcp.entryDescription");
    // The label breaks the text itself and puts a newline between lines, so three lines contain
    // two newlines.
    EXPECT_EQ(about->text().count('\n'), 2) << "three lines";
    EXPECT_TRUE(about->text().endsWith(QChar(0x2026)));
    // Three lines of text plus four pixels of tolerance: with a line spacing of 17 the label may
    // be at most 55 high.
    EXPECT_LE(about->height(), about->fontMetrics().lineSpacing() * 3 + 4);

    sheet.setSelectedTab(1);
    QTest::qWait(100);
    auto* row = sheet.findChild<QWidget*>("mcp.installation");
    ASSERT_TRUE(row);
    EXPECT_TRUE(inView(row->findChild<QLabel*>("mcp.state")));
    EXPECT_TRUE(inView(row->findChild<QPushButton*>("mcp.remove")));

    row->findChild<QPushButton*>("mcp.settings")->click();
    ASSERT_TRUE(waitUntil([&] { return sheet.settingsSheet() && sheet.settingsSheet()->isVisible(); }));
    QTest::qWait(100);
    MarketplaceSettingsSheet* settings = sheet.settingsSheet();
    // The same size as for ordinary fields, so neither the long title nor the long label stretches
    // the editor.
    EXPECT_EQ(settings->size(), QSize(620, 460));
    auto* title = settings->findChild<FittedText*>("mcp.settingsTitle");
    // The cut is taken from the service's name at the end, so the leading word stays readable.
    EXPECT_TRUE(title->text().startsWith("设置 "));
    EXPECT_TRUE(title->text().endsWith(QChar(0x2026))) << "the title is cut with an ellipsis";
    EXPECT_LE(title->mapTo(settings, QPoint(title->width(), 0)).x(), settings->width());
    EXPECT_TRUE(settings->findChild<QPushButton*>("mcp.save")->isVisible());
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

// Lays out whatever is pending, so that positions read next are those the user would see.
void settle() {
    // Repeated because handling a layout request can post another one, for instance to the parent
    // whose size hint has changed. A single pass could leave outer widgets at old positions.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
    }
}

// The cards in view, each with where it sits in the sheet.
std::map<QString, QPoint> cardsInView(ConnectorMarketplaceView& sheet) {
    auto* catalogue = sheet.findChild<QScrollArea*>("mcp.catalogue");
    std::map<QString, QPoint> shown;
    for (auto* card : sheet.findChildren<MarketplaceEntryCard*>()) {
        const QRect inViewport(card->mapTo(catalogue->viewport(), QPoint(0, 0)), card->size());
        if (card->isVisible() && catalogue->viewport()->rect().intersects(inViewport))
            shown[card->property("entryId").toString()] = card->mapTo(&sheet, QPoint(0, 0));
    }
    return shown;
}

// Whatever an operation shows above the lists (the progress row while it runs, then its notice or
// failure line), the cards the user sees stay where they were: neither the first notice nor
// "Load More" moves the card under the pointer.
TEST(MarketplaceMovement, theCardsInViewStayPutWhileAnOperationRunsAndAfter) {
    ensureApplication();
    constexpr int kCount = 30;
    std::string firstPage;
    std::string secondPage;
    for (int i = 0; i < kCount; ++i)
        firstPage += std::string(i ? "," : "") + entry("e" + std::to_string(i), choice("remote", 0, true));
    for (int i = 0; i < 5; ++i)
        secondPage += std::string(i ? "," : "") + entry("more" + std::to_string(i), choice("remote", 0, true));
    // Each answer waits for the test to let it go, so the running state can be looked at.
    const std::string held = R"(while [ ! -e "$(dirname "$0")/../go" ]; do sleep 0.02; done; )";
    // The catalogue snippet reads its request and branches on the cursor: a request with cursor
    // "c1" waits for "go" and returns the second page, any other gets the first page at once. So
    // opening the sheet is not held up, while an addition or "Load More" stays running until
    // released.
    const auto answers = [&](const std::string& add) {
        return std::vector<std::pair<std::string, std::string>>{
            {"list", succeed("[]")},
            {"catalogue", R"(request=$(cat); case "$request" in *'"cursor":"c1"'*) )" + held +
                              succeed(R"({"servers":[)" + secondPage + "]}") + " ;; *) " +
                              succeed(R"({"servers":[)" + firstPage + R"(],"nextCursor":"c1"})") + " ;; esac"},
            {"add", held + add},
        };
    };
    const std::string added =
        succeed(R"({"installation":)" + installation("i9", true, "installed", "") + R"(,"needsConfiguration":false})");
    struct Case {
        const char* name;
        std::string addAnswer;
        bool loadMore;  // else "添加" on a card in view
        bool message;   // a line shows after it
    };
    const std::vector<Case> cases{
        {"the first notice after an addition", added, false, true},
        {"the longest failure line", test::report("MCP_KEY_UNAVAILABLE"), false, true},
        {"Load More", added, true, false},
    };
    for (const char* language : {"en", "zh-Hans"}) {
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(language) + ": " + c.name);
            // New for each case, since the "go" file stays in the fake's runtime directory and
            // would release the next case's answer immediately.
            FakeMarketplace fake;
            fake.answers(answers(c.addAnswer));
            test::TempDir state;
            ConnectorMarketplaceModel model{
                state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 20s}};
            ConnectorMarketplaceView sheet(&model, 0);
            sheet.resize(sheet.minimumSize());
            sheet.show();
            ASSERT_TRUE(waitUntil([&] { return fake.runs() >= 2 && !model.busy(); }));
            ASSERT_FALSE(model.message()) << "no line above the list yet";
            auto* catalogue = sheet.findChild<QScrollArea*>("mcp.catalogue");
            QScrollBar* bar = catalogue->verticalScrollBar();
            auto* loadMore = sheet.findChild<QPushButton*>("mcp.loadMore");
            QPushButton* press = loadMore;
            if (c.loadMore) {
                // The button comes after the last card, so it has to be scrolled to. Settling can
                // lengthen the list and leave the bar short of its new maximum; the last condition
                // then fails and the next poll scrolls again.
                ASSERT_TRUE(waitUntil([&] {
                    bar->setValue(bar->maximum());
                    settle();
                    return sheet.findChildren<MarketplaceEntryCard*>().size() == kCount && bar->value() > 0 &&
                           bar->value() == bar->maximum();
                }));
            } else {
                settle();
                // A third of the way down there are cards above and below the view, so a shift in
                // either direction would show. The first button wholly inside the viewport is then
                // chosen, as a mouse click needs a visible target.
                bar->setValue(bar->maximum() / 3);
                settle();
                press = nullptr;
                for (auto* card : sheet.findChildren<MarketplaceEntryCard*>()) {
                    auto* add = card->findChild<QPushButton*>("mcp.add");
                    const QPoint at = add->mapTo(catalogue->viewport(), QPoint(0, 0));
                    if (!press && at.y() > 0 && at.y() + add->height() < catalogue->viewport()->height()) press = add;
                }
            }
            ASSERT_TRUE(press && press->isVisible());
            // Recorded after settling and before the click, as the reference for both later
            // comparisons. At least two cards are required so that the comparison says something.
            const auto before = cardsInView(sheet);
            ASSERT_GE(before.size(), 2u);

            QTest::mouseClick(press, Qt::LeftButton);
            // Cannot be missed, because the held answer keeps the model busy until the file is
            // created below.
            ASSERT_TRUE(waitUntil([&] { return model.busy(); }));
            settle();
            EXPECT_TRUE(sheet.findChild<QWidget*>("mcp.busy")->isVisible());
            // Compares the whole maps: no card may move, enter or leave the view while the
            // progress row is up.
            EXPECT_EQ(cardsInView(sheet), before) << "while the progress row shows";

            // Creates the empty file the snippet is polling for, which lets the operation finish.
            std::ofstream(fake.runtime() + "/go").close();
            ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
            settle();

            EXPECT_EQ(sheet.findChild<QLabel*>("mcp.message")->isVisible(), c.message);
            auto after = cardsInView(sheet);
            // Checks just the cards that were in view before. New ones may appear next to them, as
            // "Load More" adds cards at the end.
            for (const auto& [id, at] : before) {
                ASSERT_TRUE(after.count(id)) << id.toStdString() << " went out of view";
                EXPECT_EQ(after[id], at) << id.toStdString();
            }
            if (c.loadMore) {
                // 30 from the first page and 5 from the second make 35. The second page carries no
                // "nextCursor", so there is nothing more to load and the button disappears.
                EXPECT_EQ(model.entries().size(), static_cast<std::size_t>(kCount + 5));
                EXPECT_FALSE(loadMore->isVisible());
            }
        }
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

// A search that finds nothing says so in the list, in the chosen language; a list that is empty
// because nothing has answered yet, or because the search failed, does not claim that.
TEST_F(MarketplaceSheet, aSearchThatFindsNothingSaysSoInTheList) {
    const std::vector<std::pair<std::string, std::string>> byLanguage{{"en", "No matching services found."},
                                                                      {"zh-Hans", "没有找到匹配的服务。"}};
    for (const auto& [language, text] : byLanguage) {
        SCOPED_TRACE(language);
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        FakeMarketplace fake;
        fake.answers({{"list", succeed("[]")}, {"catalogue", test::report("MCP_OPERATION_FAILED")}});
        test::TempDir state;
        ConnectorMarketplaceModel model{
            state.path(), {[resources = fake.resources()] { return std::optional<std::string>(resources); }, 20s}};
        ConnectorMarketplaceView sheet(&model, 0);
        sheet.show();
        auto* noMatch = sheet.findChild<QLabel*>("mcp.noMatch");
        ASSERT_TRUE(noMatch);
        // No event has been processed since show(), so the model cannot have received an answer
        // yet.
        EXPECT_FALSE(noMatch->isVisible()) << "nothing asked yet";
        ASSERT_TRUE(waitUntil([&] { return fake.runs() >= 2 && !model.busy(); }));
        EXPECT_TRUE(model.entries().empty());
        EXPECT_FALSE(noMatch->isVisible()) << "the search failed: its line says so, not this one";

        // From here the search succeeds with no results, which is the one state in which the line
        // may appear.
        fake.answers({{"catalogue", succeed(R"({"servers":[]})")}});
        model.setQuery("nothing like this");
        (void)model.search(false);
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        EXPECT_TRUE(noMatch->isVisible());
        EXPECT_EQ(noMatch->text().toStdString(), text);
        const QPoint at = noMatch->mapTo(sheet.findChild<QScrollArea*>("mcp.catalogue")->viewport(), QPoint(0, 0));
        // Zero in viewport coordinates: neither spacing nor a hidden card may push the line down.
        EXPECT_EQ(at.y(), 0) << "at the top of the list, where the cards would be";

        // Switching the language while it shows.
        const bool english = language == "en";
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, english ? "zh-Hans" : "en");
        // Waits for any change first and compares afterwards, so a wrong text is reported as such
        // and not as a timeout.
        ASSERT_TRUE(waitUntil([&] { return noMatch->text() != QString::fromStdString(text); }));
        EXPECT_EQ(noMatch->text().toStdString(), english ? byLanguage[1].second : byLanguage[0].second);
        // Returns to the language of this round before the last search.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);

        fake.answers({{"catalogue", succeed(R"({"servers":[)" + entry("e", choice("remote", 0, true)) + "]}")}});
        (void)model.search(false);
        ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
        EXPECT_FALSE(noMatch->isVisible()) << "a card is found";
    }
}

// Window lists and switchers tell the marketplace and its settings from the main window.
TEST_F(MarketplaceSheet, theSheetAndItsSettingsCarryTheirOwnWindowTitles) {
    struct Case {
        const char* language;
        QString sheet;
        QString settings;
    };
    // "Service i2" is the title from the marketplace's own data and stays the same in both
    // languages; the words around it are translated.
    for (const auto& c : std::vector<Case>{{"zh-Hans", "MCP 商城", "设置 Service i2"},
                                           {"en", "MCP Market", "Settings for Service i2"}}) {
        SCOPED_TRACE(c.language);
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, c.language);
        auto sheet = open(1);
        EXPECT_EQ(sheet->windowTitle(), c.sheet);
        row(*sheet, "i2")->findChild<QPushButton*>("mcp.settings")->click();
        ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() && sheet->settingsSheet()->isVisible(); }));
        EXPECT_EQ(sheet->settingsSheet()->windowTitle(), c.settings);
        m_model.setEditing(std::nullopt);
    }
    // Both follow a language switch while open.
    auto sheet = open(1);
    row(*sheet, "i2")->findChild<QPushButton*>("mcp.settings")->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() && sheet->settingsSheet()->isVisible(); }));
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    // Both titles must be right in the same poll, with the editor still open.
    ASSERT_TRUE(waitUntil([&] {
        return sheet->windowTitle() == "MCP 商城" && sheet->settingsSheet()->windowTitle() == "设置 Service i2";
    }));
    m_model.setEditing(std::nullopt);
}

}  // namespace
}  // namespace vessik
