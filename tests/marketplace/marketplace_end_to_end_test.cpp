/*
 * Drives the marketplace sheet and its model through the shipped script, run by the system's node
 * against temporary folders. One long test clicks through the sheet as a user would, and each step
 * builds on the state the one before it left. After each operation it waits until the model is no
 * longer busy, then checks the message line, the widgets or the stored file. The two shorter tests
 * look at refusals: one through a model without the sheet, one by running the script directly.
 */
#include "marketplace/ConnectorMarketplaceView.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTest>
#include <QThread>

#include "localization/UILanguageChoice.h"
#include "marketplace/MarketplaceEntryCard.h"
#include "marketplace/MarketplaceScript.h"
#include "marketplace/MarketplaceSettingsSheet.h"
#include "platform/defaults/UserDefaults.h"
#include "support/TempDir.h"

// The sheet over the shipped stand-in script and the system's node, under X: search, add,
// configure, update check, disable and remove, with pictures of both tabs in both languages.
namespace vessik {
namespace {

using namespace std::chrono_literals;

// Qt allows one application object per process, so the tests share it. The variable has to be set
// before QApplication and the user defaults are first used, so that settings land in the temporary
// folder.
void ensureApplication() {
    if (QApplication::instance()) return;
    static test::TempDir config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    // QApplication keeps references to argc and argv for as long as it lives, so they are static
    // and not locals.
    static int argc = 1;
    static char name[] = "marketplace-end-to-end-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

// Runs the event loop while waiting, since the model's results and the widgets' updates arrive as
// events on this thread; a plain sleep would never see them. Returns false once the limit has
// passed, so callers wrap it in an assertion.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

class MarketplaceEndToEnd : public ::testing::Test {
protected:
    MarketplaceEndToEnd() {
        ensureApplication();
        std::filesystem::create_directories(m_root.path() + "/Resources/runtime/bin");
        // The tests need a working node at this path; the link itself is created even if the
        // target does not exist.
        std::filesystem::create_symlink("/usr/bin/node", m_root.path() + "/Resources/runtime/node");
        std::filesystem::copy_file(VESSIK_MARKETPLACE_SCRIPT,
                                   m_root.path() + "/Resources/runtime/bin/mcp-marketplace.mjs");
        std::filesystem::create_directories(VESSIK_SCREENSHOT_DIR);
        // A state directory whose path holds a space, as a home folder may.
        std::filesystem::create_directories(m_state.path() + "/state dir");
    }
    // The language preference is shared by the whole process, so it is removed after each test and
    // cannot set the language of the next.
    ~MarketplaceEndToEnd() override { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    // A failed ASSERT here leaves only this helper, not the calling test. The last round of events
    // lets the widgets catch up with the finished model.
    void settle() {
        ASSERT_TRUE(waitUntil([&] { return !m_model.busy(); }));
        QCoreApplication::processEvents();
    }
    void picture(QWidget* widget, const std::string& name) {
        QCoreApplication::processEvents();
        const auto path = std::string(VESSIK_SCREENSHOT_DIR) + "/marketplace-" + name + ".png";
        EXPECT_TRUE(widget->grab().save(QString::fromStdString(path)));
    }
    // Returns null when no row has this id, which the test uses after removal. The test looks the
    // row up again after each operation instead of keeping a pointer to a widget that a refresh
    // may replace.
    QWidget* row(ConnectorMarketplaceView& sheet, const QString& id) {
        for (auto* candidate : sheet.findChildren<QWidget*>("mcp.installation"))
            if (candidate->property("installationId").toString() == id) return candidate;
        return nullptr;
    }
    QString message(ConnectorMarketplaceView& sheet) { return sheet.findChild<QLabel*>("mcp.message")->text(); }

    test::TempDir m_root;
    test::TempDir m_state;
    // Declared after the two folders, so it is built from their paths and destroyed before they
    // are. The constructor body fills the folders only after the model exists, so the model must
    // not need them while it is being built.
    ConnectorMarketplaceModel m_model{
        m_state.path() + "/state dir",
        {[resources = m_root.path() + "/Resources"] { return std::optional<std::string>(resources); }, 60s}};
};

TEST_F(MarketplaceEndToEnd, searchAddConfigureUpdateDisableAndRemove) {
    // Set before the sheet is created, since the messages below are compared with the Chinese
    // texts.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    auto sheet = std::make_unique<ConnectorMarketplaceView>(&m_model, 0);
    sheet->resize(820, 650);
    sheet->show();
    // The test does not ask for the first page; the sheet starts that search itself.
    ASSERT_TRUE(waitUntil([&] { return !m_model.busy() && !m_model.entries().empty(); }));
    EXPECT_EQ(m_model.entries().size(), 4u);
    EXPECT_TRUE(m_model.nextCursor());
    picture(sheet.get(), "discover-zh");

    sheet->findChild<QPushButton*>("mcp.loadMore")->click();
    settle();
    // The second page is added to the first, 4 + 2 entries, and a missing cursor marks the last
    // page.
    EXPECT_EQ(m_model.entries().size(), 6u);
    EXPECT_FALSE(m_model.nextCursor());

    auto* search = sheet->findChild<QLineEdit*>("mcp.search");
    QTest::keyClicks(search, "weather");
    QTest::keyClick(search, Qt::Key_Return);
    settle();
    // A new search replaces the list instead of adding to it: 6 entries become 1.
    ASSERT_EQ(m_model.entries().size(), 1u);
    auto cards = sheet->findChildren<MarketplaceEntryCard*>();
    ASSERT_EQ(cards.size(), 1);
    cards[0]->findChild<QPushButton*>("mcp.add")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("填写服务要求的配置，保存后即可使用。"));
    // Adding a service that needs configuration opens the settings sheet without another click,
    // possibly a little after the model is done, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() && sheet->settingsSheet()->isVisible(); }));
    auto* settings = sheet->settingsSheet();
    picture(settings, "settings-zh");

    // Saving with the required key left empty: the script refuses and the sheet stays open.
    settings->findChild<QPushButton*>("mcp.save")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("请填写所有必填项。（MCP_REQUIRED_FIELD）"));
    ASSERT_TRUE(sheet->settingsSheet());

    const auto inputs = settings->findChildren<QLineEdit*>("mcp.field");
    ASSERT_EQ(inputs.size(), 2);
    // The required key is hidden while it is typed; the second field already holds its default
    // value, so only the first has to be filled in.
    EXPECT_EQ(inputs[0]->echoMode(), QLineEdit::Password);
    EXPECT_EQ(inputs[1]->text(), QStringLiteral("metric"));
    QTest::keyClicks(inputs[0], "key-0123456789");
    settings->findChild<QPushButton*>("mcp.save")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("设置已保存，可在 Dorvo 使用。"));
    // Once the sheet is closed, the settings pointer from above must not be used again.
    ASSERT_TRUE(waitUntil([&] { return !sheet->settingsSheet(); }));

    // The stand-in keeps the credential only as a digest.
    const std::string stored = test::readFile(m_state.path() + "/state dir/mcp-marketplace-v1/installed.json");
    EXPECT_EQ(stored.find("key-0123456789"), std::string::npos);
    struct stat info{};
    ASSERT_EQ(::stat((m_state.path() + "/state dir/mcp-marketplace-v1/installed.json").c_str(), &info), 0);
    // Readable and writable by the owner alone, with no access for the group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    sheet->findChild<QTabBar*>("mcp.tabs")->setCurrentIndex(1);
    EXPECT_EQ(sheet->selectedTab(), 1);
    EXPECT_EQ(sheet->findChild<QTabBar*>("mcp.tabs")->tabText(1), QStringLiteral("已安装 · 1"));
    auto* weather = row(*sheet, "dorvo-weather");
    ASSERT_TRUE(weather);
    EXPECT_EQ(weather->findChild<QLabel*>("mcp.state")->text(), QStringLiteral("已就绪"));
    picture(sheet.get(), "installed-zh");

    weather->findChild<QPushButton*>("mcp.update")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("已是当前版本。"));

    row(*sheet, "dorvo-weather")->findChild<QPushButton*>("mcp.disable")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("已停用，后续调用会被拒绝。"));
    EXPECT_EQ(row(*sheet, "dorvo-weather")->findChild<QLabel*>("mcp.state")->text(), QStringLiteral("未启用"));

    // English: the fixed texts and the model's lines change, the data does not.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    // The open sheet has to pick up the new language by itself. Only the texts change; the count
    // of 1 stays.
    ASSERT_TRUE(waitUntil([&] { return sheet->findChild<QTabBar*>("mcp.tabs")->tabText(1) == "Installed · 1"; }));
    picture(sheet.get(), "installed-en");
    row(*sheet, "dorvo-weather")->findChild<QPushButton*>("mcp.settings")->click();
    ASSERT_TRUE(waitUntil([&] { return sheet->settingsSheet() && sheet->settingsSheet()->isVisible(); }));
    picture(sheet->settingsSheet(), "settings-en");
    sheet->settingsSheet()->findChild<QPushButton*>("mcp.cancel")->click();
    ASSERT_TRUE(waitUntil([&] { return !sheet->settingsSheet(); }));

    row(*sheet, "dorvo-weather")->findChild<QPushButton*>("mcp.remove")->click();
    settle();
    EXPECT_EQ(message(*sheet), QStringLiteral("Removed; its configuration and old files are kept."));
    EXPECT_FALSE(row(*sheet, "dorvo-weather"));
    EXPECT_EQ(sheet->findChild<QTabBar*>("mcp.tabs")->tabText(1), QStringLiteral("Installed · 0"));

    sheet->findChild<QTabBar*>("mcp.tabs")->setCurrentIndex(0);
    search->clear();
    // The model's query is cleared directly as well, so the search below runs with an empty one
    // however the field passes on its text.
    m_model.setQuery("");
    sheet->findChild<QPushButton*>("mcp.searchButton")->click();
    settle();
    picture(sheet.get(), "discover-en");

    // A search the catalogue has nothing for says so, in either language.
    QTest::keyClicks(search, "no such service anywhere");
    QTest::keyClick(search, Qt::Key_Return);
    settle();
    EXPECT_TRUE(m_model.entries().empty());
    auto* noMatch = sheet->findChild<QLabel*>("mcp.noMatch");
    EXPECT_TRUE(noMatch->isVisible());
    EXPECT_EQ(noMatch->text(), QStringLiteral("No matching services found."));
    picture(sheet.get(), "no-match-en");
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    // The label changes language while it is showing, without a new search.
    ASSERT_TRUE(waitUntil([&] { return noMatch->text() == QStringLiteral("没有找到匹配的服务。"); }));
    picture(sheet.get(), "no-match-zh");
}

TEST_F(MarketplaceEndToEnd, standInRefusesALocalServiceWithoutNpm) {
    // Uses the state folder itself instead of its "state dir" subfolder, so it shares no stored
    // state with the fixture's model.
    auto* notes = new ConnectorMarketplaceModel(
        m_state.path(),
        {[resources = m_root.path() + "/Resources"] { return std::optional<std::string>(resources); }, 60s});
    std::unique_ptr<ConnectorMarketplaceModel> owner(notes);
    const char* path = ::getenv("PATH");
    // Copied, because the pointer from getenv() may no longer be valid after setenv().
    const std::string saved = path ? path : "";
    (void)notes->search(false);
    ASSERT_TRUE(waitUntil([&] { return !notes->busy(); }));
    MCPMarketEntry files;
    for (const auto& entry : notes->entries())
        if (entry.name == "notes") files = entry;
    // Stops the test while PATH is still untouched if the catalogue has no such entry.
    ASSERT_EQ(files.name, "notes");
    ::setenv("PATH", m_state.path().c_str(), 1);  // no npm there
    MCPMarketChoice npm;
    for (const auto& choice : files.choices)
        if (choice.kind == "npm") npm = choice;
    (void)notes->install(files, npm);
    ASSERT_TRUE(waitUntil([&] { return !notes->busy(); }));
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(notes->message(), "此宿主尚未找到 npm，暂时无法安装这个本地服务。（MCP_NPM_NOT_AVAILABLE）");
}

TEST_F(MarketplaceEndToEnd, standInRunsOneOperationAtATimeAndRefusesUnknownWords) {
    const std::string runtime = m_root.path() + "/Resources/runtime";
    const std::string state = m_state.path() + "/state dir";
    // Calls the script and waits for its result, without the model or the event loop in between.
    const auto run = [&](const std::string& operation) {
        return MarketplaceScript::run({runtime, operation, state, "dorvo", std::nullopt, "{}", 60s});
    };
    EXPECT_EQ(run("list").value, "[]");
    EXPECT_EQ(run("frobnicate").code, "MCP_UNKNOWN_OPERATION");

    // A lock held by a live process means busy; one left by a process that is gone is taken over.
    std::filesystem::create_directories(state + "/mcp-marketplace-v1");
    // The lock holds the process id of its owner. The test first writes its own id, which is
    // certainly alive; the second number is far above the highest id Linux hands out, 4194304, so
    // no process can have it.
    const std::string lock = state + "/mcp-marketplace-v1/operation.lock";
    { std::ofstream(lock) << ::getpid(); }
    EXPECT_EQ(run("list").code, "MCP_OPERATION_BUSY");
    { std::ofstream(lock) << 2147483646; }
    EXPECT_TRUE(run("list").ok);
    // The run that took the old lock over also removes it when it is done; otherwise the next
    // operation would find a lock again.
    EXPECT_FALSE(std::filesystem::exists(lock));
}

}  // namespace
}  // namespace vessik
