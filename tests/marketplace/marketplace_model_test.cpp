/*
 * Drives ConnectorMarketplaceModel against a fake script runtime and checks both what the model
 * publishes and what the script was sent. A test sets the shell snippet for each operation, starts
 * an operation that returns a coroutine task, and pumps the Qt event loop until busy() turns
 * false. Only then are the message, entries, installations and editor state compared. Tests that
 * need another watchdog or lifetime build their own model, but still share the fixture's fake
 * runtime and state directory. The shell snippets therefore have to be set before the operation
 * that uses them starts.
 */
#include "marketplace/ConnectorMarketplaceModel.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "marketplace/FakeMarketplace.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::FakeMarketplace;
using test::report;
using test::succeed;

// The only choice has index 2 although it sits at position 0, so a request that sent the position
// instead of the record's own index would be noticed.
const std::string kEntryA =
    R"({"id":"a","name":"alpha","title":"Alpha","version":"1","description":"d","recordDigest":"ha","choices":[{"kind":"remote","index":2,"label":"l","supported":true}]})";
const std::string kEntryB =
    R"({"id":"b","name":"beta","title":"Beta","version":"1","description":"d","recordDigest":"hb","choices":[]})";
// Two fields share the key "token" with the defaults "d1" and "second", which shows which one wins
// when editor values are built. "units" has an empty default and is optional.
const std::string kInstalled =
    R"({"id":"i1","title":"Alpha","version":"1","name":"alpha","enabled":false,"status":"installed","fields":[{"key":"token","label":"Token","description":"","required":true,"secret":true,"default":"d1"},{"key":"units","label":"Units","description":"","required":false,"secret":false,"default":""},{"key":"token","label":"Again","description":"","required":false,"secret":false,"default":"second"}]})";
const std::string kRemoved =
    R"({"id":"i2","title":"Beta","version":"1","name":"beta","enabled":false,"status":"removed","fields":[]})";

// Creates the application once for the whole process and leaves it alive to the end. The argument
// count and array are static because QCoreApplication keeps referring to them after its
// constructor returns.
void ensureApplication() {
    if (QCoreApplication::instance()) return;
    static int argc = 1;
    static char name[] = "marketplace-model-test";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// A process that has ended but not been collected (its reaper may be slow or absent here).
bool zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process whose stat entry cannot be read has already gone, which counts as ended here.
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may itself contain spaces or a closing
    // parenthesis, so the last one is searched for. The state letter follows one space later: in
    // "12 (sh) Z" the parenthesis is at 6 and the letter at 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// The condition is tested before the clock, so one that already holds returns true without pumping
// events. The limit is in milliseconds, the unit QElapsedTimer::elapsed() returns.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns at once when nothing is pending, so this short sleep keeps the
        // loop from spinning.
        QThread::msleep(2);
    }
    return true;
}

// Member order matters: m_model is built from m_state and from host(), which reads m_fake, so both
// must be declared before it. Destruction runs the other way and removes the model first.
class MarketplaceModel : public ::testing::Test {
protected:
    MarketplaceModel() { ensureApplication(); }

    ConnectorMarketplaceModel::ScriptHost host(std::chrono::milliseconds watchdog = 20s) {
        // The resource path is copied into the closure, so the host keeps working without
        // referring back to the fixture.
        return {[resources = m_fake.resources()] { return std::optional<std::string>(resources); }, watchdog};
    }
    // Takes the task by value so that it lives until the model is idle. A failed ASSERT here only
    // leaves this helper; the calling test goes on to its own checks.
    void finish(QCoro::Task<> task) {
        (void)task;
        ASSERT_TRUE(waitUntil([&] { return !m_model.busy(); }));
    }
    MCPMarketInstallation installed() const { return MCPMarket::decodeInstallations("[" + kInstalled + "]")[0]; }

    FakeMarketplace m_fake;
    test::TempDir m_state;
    ConnectorMarketplaceModel m_model{m_state.path(), host()};
};

TEST_F(MarketplaceModel, failureTextsByCodeAlwaysCarryTheCode) {
    // The first six codes have a sentence of their own; the last three, among them one that is
    // made up, share the general sentence. The code is appended in both cases, so a report can
    // still be told apart.
    const std::pair<std::string, std::string> cases[] = {
        {"MCP_NPM_NOT_AVAILABLE", "此宿主尚未找到 npm，暂时无法安装这个本地服务。（MCP_NPM_NOT_AVAILABLE）"},
        {"MCP_REQUIRED_FIELD", "请填写所有必填项。（MCP_REQUIRED_FIELD）"},
        {"MCP_AUTHORIZATION_REQUIRED", "请填写服务要求的有效凭据后重试。（MCP_AUTHORIZATION_REQUIRED）"},
        {"MCP_KEY_UNAVAILABLE", "已保存凭据的保护密钥暂时无法读取，原配置保留。（MCP_KEY_UNAVAILABLE）"},
        {"MCP_OPERATION_BUSY", "还有操作进行中，请稍后再试。（MCP_OPERATION_BUSY）"},
        {"MCP_SECURE_STORE_UNAVAILABLE", "系统安全存储暂时不可用，未保存凭据。（MCP_SECURE_STORE_UNAVAILABLE）"},
        {"MCP_OPERATION_FAILED", "操作未完成，原配置保留。（MCP_OPERATION_FAILED）"},
        {"MCP_COMPONENT_UNAVAILABLE", "操作未完成，原配置保留。（MCP_COMPONENT_UNAVAILABLE）"},
        {"SOMETHING_ELSE", "操作未完成，原配置保留。（SOMETHING_ELSE）"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(ConnectorMarketplaceModel::failureText(code), text);
}

TEST_F(MarketplaceModel, loadInstalledPublishesTheListWithoutAnId) {
    m_fake.answers({{"list", succeed("[" + kInstalled + "," + kRemoved + "]")}});
    finish(m_model.loadInstalled());
    ASSERT_EQ(m_model.installations().size(), 2u);
    EXPECT_FALSE(m_model.message());
    // Six arguments are the script path, the operation, and the state directory and app options
    // with their values. An id would add two more.
    EXPECT_EQ(m_fake.lastArguments().size(), 6u);
    EXPECT_EQ(m_fake.lastArguments()[1], "list");
    EXPECT_EQ(m_fake.lastRequest(), "{}");
}

TEST_F(MarketplaceModel, operationsStartedWhileBusyAreDroppedNotQueued) {
    // The sleep holds the first operation open while the next two are tried. The catalogue answer
    // is there so that a wrongly started search would succeed and show up in the run count.
    m_fake.answers({{"list", "sleep 1; " + succeed("[]")}, {"catalogue", succeed(R"({"servers":[]})")}});
    auto first = m_model.loadInstalled();
    ASSERT_TRUE(m_model.busy());
    (void)m_model.search(false);
    (void)m_model.disable(installed(), true);
    EXPECT_TRUE(m_model.busy());
    EXPECT_FALSE(m_model.message());
    finish(std::move(first));
    // A queued operation would have started once the first ended and raised this to two.
    EXPECT_EQ(m_fake.runs(), 1);
    EXPECT_EQ(m_fake.lastArguments()[1], "list");
}

TEST_F(MarketplaceModel, aDroppedOperationLeavesTheMessage) {
    m_fake.answers({{"list", report("MCP_KEY_UNAVAILABLE")}});
    finish(m_model.loadInstalled());
    const auto message = m_model.message();
    ASSERT_TRUE(message);
    // The second load must still be running when the search is tried, hence the delay.
    m_fake.answers({{"list", "sleep 1; " + succeed("[]")}});
    auto running = m_model.loadInstalled();
    EXPECT_FALSE(m_model.message());  // cleared by the accepted one
    (void)m_model.search(false);
    finish(std::move(running));
    EXPECT_FALSE(m_model.message());
}

TEST_F(MarketplaceModel, searchReplacesThenAppendsAndFailedSearchKeepsResults) {
    // The spaces around the query are deliberate: the requests below must carry the text exactly
    // as typed, untrimmed.
    m_model.setQuery("  Al ");
    m_fake.answers({{"catalogue", succeed(R"({"servers":[)" + kEntryA + R"(],"nextCursor":"c2"})")}});
    finish(m_model.search(false));
    EXPECT_EQ(m_fake.lastRequest(), R"({"cursor":"","search":"  Al "})");
    ASSERT_EQ(m_model.entries().size(), 1u);
    EXPECT_EQ(m_model.nextCursor(), "c2");

    // This page has no nextCursor, so appending it must also clear the stored "c2".
    m_fake.answers({{"catalogue", succeed(R"({"servers":[)" + kEntryB + "]}")}});
    finish(m_model.search(true));
    EXPECT_EQ(m_fake.lastRequest(), R"({"cursor":"c2","search":"  Al "})");
    ASSERT_EQ(m_model.entries().size(), 2u);
    EXPECT_FALSE(m_model.nextCursor());

    // No cursor left: an empty one is sent and the page still appended.
    finish(m_model.search(true));
    EXPECT_EQ(m_fake.lastRequest(), R"({"cursor":"","search":"  Al "})");
    EXPECT_EQ(m_model.entries().size(), 3u);

    // The entry lacks required keys, so the whole reply is refused. The three entries stay even
    // though this search was meant to replace them, and "c9" is not taken over.
    m_fake.answers({{"catalogue", succeed(R"({"servers":[{"id":"x"}],"nextCursor":"c9"})")}});
    finish(m_model.search(false));
    EXPECT_EQ(m_model.entries().size(), 3u);
    EXPECT_FALSE(m_model.nextCursor());
    EXPECT_EQ(m_model.message(), "操作未完成，原配置保留。（MARKETPLACE_REPLY_INVALID）");
}

TEST_F(MarketplaceModel, stalePageIsPublishedWithItsNotice) {
    m_fake.answers({{"catalogue", succeed(R"({"servers":[)" + kEntryA + R"(],"stale":true})")}});
    finish(m_model.search(false));
    EXPECT_EQ(m_model.entries().size(), 1u);
    // The operation succeeded, yet a message is set: a stale page is shown together with its
    // notice.
    EXPECT_EQ(m_model.message(), "暂时无法刷新，正在显示上次保存的目录。");
}

TEST_F(MarketplaceModel, installThatNeedsConfigurationOpensTheEditorWithDefaults) {
    const auto entry = MCPMarketEntry::decode(json::parse(kEntryA));
    m_fake.answers({{"add", succeed(R"({"installation":)" + kInstalled + R"(,"needsConfiguration":true})")},
                    {"list", succeed("[" + kInstalled + "]")}});
    // A value left from earlier typing must be gone once the editor opens, because the values are
    // rebuilt from the fields of the new installation.
    m_model.setValues({{"stale", "typed"}});
    finish(m_model.install(entry, entry.choices[0]));
    EXPECT_EQ(json::parse(m_fake.lastRequest()) == json::Json::array(), false);
    ASSERT_TRUE(m_model.editing());
    EXPECT_EQ(m_model.editing()->id, "i1");
    // The first of two fields with one key gives the default.
    EXPECT_EQ(m_model.values(), (std::map<std::string, std::string>{{"token", "d1"}, {"units", ""}}));
    EXPECT_EQ(m_model.message(), "填写服务要求的配置，保存后即可使用。");
    EXPECT_EQ(m_model.installations().size(), 1u);
    // One run for the addition and one for the reload of the list that follows it.
    EXPECT_EQ(m_fake.runs(), 2);
}

TEST_F(MarketplaceModel, installSendsTheChosenRecordFieldByField) {
    const auto entry = MCPMarketEntry::decode(json::parse(kEntryA));
    // The add snippet saves its own standard input in the runtime directory, because the list run
    // that follows makes lastRequest() return the later request.
    m_fake.answers({{"add", "cp /dev/stdin \"$(dirname \"$0\")/../add-request\"; " +
                                succeed(R"({"installation":)" + kInstalled + R"(,"needsConfiguration":false})")},
                    {"list", succeed("[]")}});
    finish(m_model.install(entry, entry.choices[0]));
    // Both sides are parsed, so key order and spacing do not matter. A first installation sends
    // replace as false; the update test further down expects true.
    EXPECT_EQ(
        json::parse(test::readFile(m_fake.runtime() + "/add-request")),
        json::parse(R"({"name":"alpha","version":"1","recordDigest":"ha","kind":"remote","index":2,"replace":false})"));
    EXPECT_EQ(m_model.message(), "已添加，可在 Dorvo 使用。");
    EXPECT_FALSE(m_model.editing());
}

TEST_F(MarketplaceModel, additionWhoseReloadFailsKeepsTheEditorButNoNotice) {
    const auto entry = MCPMarketEntry::decode(json::parse(kEntryA));
    m_fake.answers({{"add", succeed(R"({"installation":)" + kInstalled + R"(,"needsConfiguration":true})")},
                    {"list", report("MCP_OPERATION_BUSY")}});
    // The addition itself succeeded, so the editor stays open, but the message of the failed
    // reload takes the place of the prompt to fill in the configuration.
    finish(m_model.install(entry, entry.choices[0]));
    EXPECT_TRUE(m_model.editing());
    EXPECT_EQ(m_model.message(), "还有操作进行中，请稍后再试。（MCP_OPERATION_BUSY）");
}

TEST_F(MarketplaceModel, enableSendsOnlyFilledValuesAndClosesTheEditor) {
    m_model.openSettings(installed());
    // An empty value must be left out of the request altogether, not sent as an empty string.
    m_model.setValue("units", "");
    m_model.setValue("token", "secret-value");
    m_fake.answers({{"enable", "cp /dev/stdin \"$(dirname \"$0\")/../enable-request\"; " + succeed("null")},
                    {"list", succeed("[" + kInstalled + "]")}});
    finish(m_model.enable(installed()));
    EXPECT_EQ(test::readFile(m_fake.runtime() + "/enable-request"), R"({"values":{"token":"secret-value"}})");
    EXPECT_FALSE(m_model.editing());
    EXPECT_TRUE(m_model.values().empty());
    EXPECT_EQ(m_model.message(), "设置已保存，可在 Dorvo 使用。");

    // Emptying the required "token" as well leaves an empty object. The model still sends it and
    // leaves the refusal to the script.
    m_model.openSettings(installed());
    m_model.setValue("token", "");
    finish(m_model.enable(installed()));
    EXPECT_EQ(test::readFile(m_fake.runtime() + "/enable-request"), R"({"values":{}})");
}

// A refusal must not cost the user what was typed: the editor stays open with its values, so the
// same form can be corrected and sent again.
TEST_F(MarketplaceModel, enableRefusedKeepsTheEditorWithTheTypedValues) {
    m_model.openSettings(installed());
    m_model.setValue("units", "metric");
    m_fake.answers({{"enable", report("MCP_REQUIRED_FIELD")}});
    finish(m_model.enable(installed()));
    ASSERT_TRUE(m_model.editing());
    EXPECT_EQ(m_model.values().at("units"), "metric");
    EXPECT_EQ(m_model.message(), "请填写所有必填项。（MCP_REQUIRED_FIELD）");
}

TEST_F(MarketplaceModel, updateCheckWithNothingAvailableCallsNothingFurther) {
    m_fake.answers(
        {{"update-check", succeed(R"({"available":false,"entry":)" + kEntryA +
                                  R"(,"choice":{"kind":"remote","index":2,"label":"l","supported":true}})")}});
    finish(m_model.checkUpdate(installed()));
    EXPECT_EQ(m_model.message(), "已是当前版本。");
    EXPECT_EQ(m_fake.runs(), 1);
    // With an id the arguments grow to eight: index 6 is the option and index 7 its value.
    EXPECT_EQ(m_fake.lastArguments()[7], "i1");
}

TEST_F(MarketplaceModel, availableUpdateReplacesAndReopensTheEditor) {
    m_model.setValues({{"other", "typed"}});
    // The add snippet exits with 9 unless the request asks for replacement, so a plain addition
    // would end in a failure message. The three expected runs are the check, the addition and the
    // reload.
    m_fake.answers({{"update-check", succeed(R"({"available":true,"entry":)" + kEntryA +
                                             R"(,"choice":{"kind":"remote","index":2,"label":"l","supported":true}})")},
                    {"add", "grep -q '\"replace\":true' || exit 9; " +
                                succeed(R"({"installation":)" + kInstalled + R"(,"needsConfiguration":true})")},
                    {"list", succeed("[" + kInstalled + "]")}});
    finish(m_model.checkUpdate(installed()));
    EXPECT_EQ(m_fake.runs(), 3);
    EXPECT_EQ(m_model.values(), (std::map<std::string, std::string>{{"token", "d1"}, {"units", ""}}));
    EXPECT_EQ(m_model.message(), "填写服务要求的配置，保存后即可使用。");
}

TEST_F(MarketplaceModel, disableWhoseReloadFailsShowsTheReloadFailure) {
    m_fake.answers({{"list", succeed("[" + kInstalled + "]")}});
    finish(m_model.loadInstalled());
    // The disabling succeeds and only the reload fails. Its exit without a report gives the
    // general code, and the list loaded before is kept.
    m_fake.answers({{"disable", succeed("null")}, {"list", "exit 1"}});
    finish(m_model.disable(installed(), false));
    EXPECT_EQ(m_model.message(), "操作未完成，原配置保留。（MCP_OPERATION_FAILED）");
    EXPECT_EQ(m_model.installations().size(), 1u);

    // The second argument of disable() selects the operation: true runs "uninstall", false runs
    // "disable". The value in the reply may be an object or null; both count as success.
    m_fake.answers({{"uninstall", succeed("{}")}, {"list", succeed("[]")}});
    finish(m_model.disable(installed(), true));
    EXPECT_EQ(m_model.message(), "已移除，配置和旧文件保留。");
    EXPECT_TRUE(m_model.installations().empty());

    m_fake.answers({{"disable", succeed("null")}, {"list", succeed("[]")}});
    finish(m_model.disable(installed(), false));
    EXPECT_EQ(m_model.message(), "已停用，后续调用会被拒绝。");
}

TEST_F(MarketplaceModel, nullListFailsToDecode) {
    // Null is a valid value in the script's envelope, so the run succeeds and it is the decoding
    // that fails, for want of an array.
    m_fake.answers({{"list", succeed("null")}});
    finish(m_model.loadInstalled());
    EXPECT_EQ(m_model.message(), "操作未完成，原配置保留。（MARKETPLACE_REPLY_INVALID）");
}

TEST_F(MarketplaceModel, hangingScriptIsEndedByTheWatchdogAndReported) {
    ConnectorMarketplaceModel model(m_state.path(), host(400ms));
    m_fake.answers({{"list", "sleep 100"}});
    QElapsedTimer timer;
    timer.start();
    (void)model.loadInstalled();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 10s));
    // Far below the script's 100 seconds, so only the 400 ms watchdog can have ended it.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(model.message(), "操作未完成，原配置保留。（MCP_OPERATION_FAILED）");
}

TEST_F(MarketplaceModel, floodingScriptFailsWithoutHoldingTheModel) {
    ConnectorMarketplaceModel model(m_state.path(), host(3s));
    // The output has no end, so the run has to be stopped from outside. What was read until then
    // consists of valid envelopes, but must give the general failure and not a page.
    m_fake.answers({{"catalogue", "yes '{\"ok\":true,\"value\":[]}'"}});
    (void)model.search(false);
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }, 15s));
    EXPECT_EQ(model.message(), "操作未完成，原配置保留。（MCP_OPERATION_FAILED）");
}

TEST_F(MarketplaceModel, withoutResourcesEveryOperationIsUnavailable) {
    // The provider returns no path, so no script can be started. The operation must still finish
    // and release busy(), or the model would refuse everything after it.
    ConnectorMarketplaceModel model(m_state.path(), {[] { return std::optional<std::string>(); }, 1s});
    (void)model.loadInstalled();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    EXPECT_EQ(model.message(), "操作未完成，原配置保留。（MCP_COMPONENT_UNAVAILABLE）");
    EXPECT_EQ(m_fake.runs(), 0);
}

TEST_F(MarketplaceModel, modelGoneWhileTheScriptRunsIsHarmless) {
    m_fake.answers({{"list", "sleep 0.3; " + succeed("[]")}});
    auto* model = new ConnectorMarketplaceModel(m_state.path(), host());
    (void)model->loadInstalled();
    // Deleting the model before the script has started would not test a late reply, so the run is
    // awaited first.
    EXPECT_TRUE(waitUntil([&] { return m_fake.runs() == 1; }));
    delete model;
    // Sleeps past the script's 0.3 seconds without pumping, so that a completion arriving late is
    // handled by processEvents below, after the model has gone.
    QThread::msleep(600);
    QCoreApplication::processEvents();
}

// The application's quit takes the model with it: a hung script and what it started end with
// their process group instead of living on; operations after that start nothing.
TEST_F(MarketplaceModel, quittingEndsAHungScriptWithItsGroup) {
    const std::string pidFile = m_state.file("grandchild.pid");
    // A child inherits ignored signals, so the sleep started between the two traps ignores TERM
    // while the shell itself obeys it again. Ending the shell alone, or sending only TERM, would
    // leave the sleep running.
    m_fake.answers({{"list", "trap '' TERM; sleep 300 & echo $! > '" + pidFile + "'; trap - TERM; wait"}});
    // With a watchdog of 15 minutes, only endScripts() can end the script within this test.
    auto* model = new ConnectorMarketplaceModel(m_state.path(), host(15min));
    (void)model->loadInstalled();
    // The file may exist before the id has been written, so the wait is for content and not for
    // the file.
    ASSERT_TRUE(waitUntil([&] { return std::ifstream(pidFile).peek() != EOF; }));
    pid_t grandchild = 0;
    std::ifstream(pidFile) >> grandchild;
    ASSERT_GT(grandchild, 0);

    QElapsedTimer timer;
    timer.start();
    model->endScripts();
    EXPECT_LT(timer.elapsed(), ConnectorMarketplaceModel::kScriptEndLimit.count());
    // Signal 0 sends nothing and only asks whether the process exists. One that has ended but was
    // not collected still answers, hence the second test.
    EXPECT_TRUE(waitUntil([&] { return ::kill(grandchild, 0) != 0 || zombie(grandchild); }, 3s))
        << "the script's group outlived the quit";
    const int runs = m_fake.runs();
    (void)model->loadInstalled();
    // The refused operation must not leave the model busy, although no script was started.
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }));
    EXPECT_EQ(m_fake.runs(), runs);
    delete model;
}

}  // namespace
}  // namespace vessik
