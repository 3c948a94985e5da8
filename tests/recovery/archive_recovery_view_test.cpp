// The backup-recovery sheet offscreen over the client and a TLS server of the test's own: rows,
// approve buttons, the confirmation's button order and default, approve and cancel roads.
#include <filesystem>

#include <QApplication>
#include <QDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

#include "RecoveryFixture.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "platform/defaults/UserDefaults.h"
#include "recovery/ConnectorArchiveRecoveryView.h"

namespace vessik {
namespace {

using Json = nlohmann::json;
using test::RecoveryRuntime;

// Opens the real sheet over the fixture's model and server, finds its widgets by object name,
// clicks them, and checks both the texts shown and what reached the server. The sheet loads the
// lists itself, so tests put the server's pages in place before opening it. A turnUntil whose
// condition is never true serves as a plain pause, giving the sheet time to follow the model's
// last signal. The language preference is shared by the whole process: this function sets it back
// to Chinese at each call, and tests that change it remove it when done. It also creates the one
// application object, with static arguments because Qt goes on using them.
void application() {
    static int argc = 1;
    static char name[] = "archive_recovery_view_test";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) {
        new QApplication(argc, argv);
        UICatalogTranslator::install();
    }
    // The sheet's own texts in the language they are written in, unless a test chooses another.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    QCoreApplication::processEvents();
}

// Searches the whole tree below top, not just its direct children, and gives null when no button
// has that name.
QPushButton* button(QWidget* top, const QString& name) { return top->findChild<QPushButton*>(name); }

// The two codes differ so that a text can be traced to its row. The three archives are one
// ordinary, one uncommitted and one committed without a source, which between them cover what a
// row offers and what it leaves out.
class ArchiveRecoveryViewTest : public ::testing::Test {
protected:
    ArchiveRecoveryViewTest() {
        application();
        runtime.serve({RecoveryRuntime::request("op1", "111111"), RecoveryRuntime::request("op2", "222222")},
                      {RecoveryRuntime::archive("a1"), RecoveryRuntime::archive("a2", false),
                       RecoveryRuntime::archive("a3", true, std::nullopt)});
    }

    // Shows the sheet and returns once its lists are in. The caller owns the sheet, which uses the
    // fixture's model and so must go before the fixture does.
    std::unique_ptr<ConnectorArchiveRecoveryView> open() {
        auto sheet = std::make_unique<ConnectorArchiveRecoveryView>(&runtime.model(), runtime.status());
        sheet->show();
        // Not busy is also true before the refresh has begun, so the list has to be filled as
        // well. EXPECT is used because an ASSERT cannot stand in a function that returns a value.
        EXPECT_TRUE(test::turnUntil([&] { return !runtime.model().busy() && !runtime.model().requests().empty(); }));
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
        return sheet;
    }

    RecoveryRuntime runtime;
};

TEST_F(ArchiveRecoveryViewTest, rowsOfferOneApproveButtonPerCommittedArchive) {
    auto sheet = open();
    EXPECT_EQ(sheet->size(), QSize(620, 430));
    for (const char* operation : {"op1", "op2"}) {
        QWidget* row = sheet->findChild<QWidget*>(QString("archiveRecovery.request.") + operation);
        ASSERT_TRUE(row) << operation;
        // The buttons are expected in the order of the archives list, with the uncommitted one
        // skipped. Their text shows the revision only, so the missing source of a3 cannot be seen
        // there.
        const auto approves = row->findChildren<QPushButton*>();
        ASSERT_EQ(approves.size(), 2) << "a1 and the source-less a3; never the uncommitted a2";
        EXPECT_EQ(approves[0]->text(), "批准备份 r-a1");
        EXPECT_EQ(approves[1]->text(), "批准备份 r-a3");
    }
    // Searched inside the row, because the code label has the same object name in every row.
    auto* code = sheet->findChild<QWidget*>("archiveRecovery.request.op2")->findChild<QLabel*>("archiveRecovery.code");
    EXPECT_EQ(code->text(), "新设备校验码：222222");
    EXPECT_FALSE(sheet->findChild<QLabel*>("archiveRecovery.notice")->isVisible());
    EXPECT_TRUE(button(sheet.get(), "archiveRecovery.refresh")->isEnabled());
}

TEST_F(ArchiveRecoveryViewTest, confirmationPutsCancelFirstAndMakesItTheDefault) {
    auto sheet = open();
    QWidget* row = sheet->findChild<QWidget*>("archiveRecovery.request.op1");
    // The name is a fixed prefix followed by the archive's identity. Each row repeats these names,
    // so the search starts at the row and not at the sheet.
    row->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1")->click();
    // Available as soon as click() returns: the dialog is opened without blocking the caller,
    // which lets the test go on and press its buttons.
    QDialog* confirmation = sheet->confirmation();
    ASSERT_TRUE(confirmation);
    EXPECT_EQ(confirmation->findChild<QLabel*>("archiveRecovery.confirmation.message")->text(),
              "请核对：111111\n备份：r-a1");
    auto* cancel = button(confirmation, "archiveRecovery.confirmation.cancel");
    auto* confirm = button(confirmation, "archiveRecovery.confirmation.confirm");
    EXPECT_TRUE(cancel->isDefault());
    EXPECT_FALSE(confirm->isDefault());
    // Push buttons in a dialog are autoDefault unless told otherwise, and such a button becomes
    // the default when it gets the focus. Turned off here, it leaves Enter with cancel until the
    // user presses confirm on purpose.
    EXPECT_FALSE(confirm->autoDefault());
    EXPECT_LT(cancel->x(), confirm->x()) << "取消 comes first";

    const auto before = runtime.received().size();
    cancel->click();
    // confirmation() gives null again once the dialog is gone, which may take a few turns of the
    // loop.
    EXPECT_TRUE(test::turnUntil([&] { return !sheet->confirmation(); }, std::chrono::seconds(2)));
    EXPECT_EQ(runtime.received().size(), before) << "nothing is sent on cancel";
    EXPECT_EQ(runtime.model().requests().size(), 2u);
}

TEST_F(ArchiveRecoveryViewTest, confirmingApprovesAndTheRowGoes) {
    auto sheet = open();
    QWidget* row = sheet->findChild<QWidget*>("archiveRecovery.request.op2");
    row->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1")->click();
    button(sheet->confirmation(), "archiveRecovery.confirmation.confirm")->click();
    // Both conditions are needed, since the model is also not busy before the approval has
    // started.
    ASSERT_TRUE(test::turnUntil([&] { return runtime.model().requests().size() == 1 && !runtime.model().busy(); }));
    test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_FALSE(sheet->findChild<QWidget*>("archiveRecovery.request.op2"));
    auto* notice = sheet->findChild<QLabel*>("archiveRecovery.notice");
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(notice->text(), "已批准所选备份，等待新设备完成接收。");
    // The last request received is the approval itself, so the row goes because of its reply and
    // not because of another refresh.
    const auto post = runtime.received().back();
    EXPECT_EQ(Json::parse(post.body)["operationId"], "op2");

    // The source-less archive is offered, but confirming it sends nothing and shows nothing new.
    const auto sent = runtime.received().size();
    // Without a source the identity starts with the slash, giving "/a3/r-a3". The op1 row is used
    // because op2 has been approved above.
    sheet->findChild<QWidget*>("archiveRecovery.request.op1")
        ->findChild<QPushButton*>("archiveRecovery.approve./a3/r-a3")
        ->click();
    button(sheet->confirmation(), "archiveRecovery.confirmation.confirm")->click();
    // Nothing is expected to happen, so there is no condition to wait for. The pause gives a
    // wrongly sent request time to arrive.
    test::turnUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(runtime.received().size(), sent);
    // The notice of the earlier approval stays: the refused call neither clears nor replaces it.
    EXPECT_EQ(notice->text(), "已批准所选备份，等待新设备完成接收。");
}

// Codes and revisions are the runtime's text: markup, entities, "&" and bidi controls reach the
// screen as written, the code reads left to right with its controls shown, and the approval
// sends the code exactly as the runtime gave it.
TEST(ArchiveRecoveryOutsideText, codesAndRevisionsAreShownAsWritten) {
    application();
    // The first two fields are what the server sends, the other two what the sheet must make of
    // them.
    struct Case {
        std::string code;
        std::string revision;
        QString shownCode;      // after "新设备校验码：" and "请核对："
        QString shownRevision;  // after "批准备份 " and "备份："
    };
    // The Unicode isolate marks: left-to-right, first-strong, and the one that closes either. They
    // keep the direction of the enclosed text from affecting the words around it.
    const QString lri = QChar(0x2066), fsi = QChar(0x2068), pdi = QChar(0x2069);
    // Text without bidi characters stays unwrapped. In the third case the code 1, U+202E, 654321
    // is shown as 1[U+202E]654321 between a left-to-right mark and its close, while the revision
    // keeps its control character inside a first-strong pair. Hebrew letters alone are enough to
    // get a revision wrapped, as the fourth shows. The escape takes exactly four hex digits, so
    // the digits after it are ordinary text.
    const std::vector<Case> cases{
        {R"(<b>111111</b><span style="font-size:1px">999999</span>)", "<img src=file:///etc/hostname>",
         R"(<b>111111</b><span style="font-size:1px">999999</span>)", "<img src=file:///etc/hostname>"},
        {"&lt;b&gt;", "r&1", "&lt;b&gt;", "r&1"},
        {"1\u202E654321", "r\u202Eevil", lri + "1[U+202E]654321" + pdi, fsi + "r\u202Eevil" + pdi},
        {"\u2067123\u2069456", "\u05D0\u05D1", lri + "[U+2067]123[U+2069]456" + pdi, fsi + "\u05D0\u05D1" + pdi},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        RecoveryRuntime runtime;
        runtime.serve(
            {RecoveryRuntime::request("op1", c.code)},
            {Json{{"archiveId", "a1"}, {"revision", c.revision}, {"committed", true}, {"sourceAppId", "app.vessik"}}});
        auto sheet = std::make_unique<ConnectorArchiveRecoveryView>(&runtime.model(), runtime.status());
        sheet->show();
        ASSERT_TRUE(test::turnUntil([&] { return !runtime.model().busy() && !runtime.model().requests().empty(); }));
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));

        auto* code = sheet->findChild<QLabel*>("archiveRecovery.code");
        ASSERT_TRUE(code);
        // A label left on automatic format would take the first case for rich text and render its
        // tags, so the format has to be set explicitly.
        EXPECT_EQ(code->textFormat(), Qt::PlainText);
        EXPECT_EQ(code->text(), "新设备校验码：" + c.shownCode);
        // There is a single archive, so the row's only approve button is the first one found.
        auto* approve = sheet->findChild<QWidget*>("archiveRecovery.request.op1")->findChild<QPushButton*>();
        ASSERT_TRUE(approve);
        // A single & in a button's text makes the next character a shortcut, so "r&1" would lose
        // its & and answer to Alt+1.
        EXPECT_TRUE(approve->shortcut().isEmpty()) << "no mnemonic from the revision";
        // The button has to carry "&&" to show one "&". Folding the pair back gives the text as
        // the user reads it.
        EXPECT_EQ(approve->text().replace("&&", "&"), "批准备份 " + c.shownRevision);
        approve->click();
        ASSERT_TRUE(sheet->confirmation());
        auto* message = sheet->confirmation()->findChild<QLabel*>("archiveRecovery.confirmation.message");
        EXPECT_EQ(message->textFormat(), Qt::PlainText);
        EXPECT_EQ(message->text(), "请核对：" + c.shownCode + "\n备份：" + c.shownRevision);

        button(sheet->confirmation(), "archiveRecovery.confirmation.confirm")->click();
        ASSERT_TRUE(test::turnUntil([&] { return runtime.model().requests().empty() && !runtime.model().busy(); }));
        const Json sent = Json::parse(runtime.received().back().body);
        // Wrapping and spelled-out controls are for display only. The server must get back its own
        // characters, or the code would no longer match.
        EXPECT_EQ(sent["verificationCode"], c.code);
        EXPECT_EQ(sent["revision"], c.revision);
        EXPECT_EQ(sheet->findChild<QLabel*>("archiveRecovery.notice")->textFormat(), Qt::PlainText);
    }
}

// Thousands of pending requests cost the rows on screen, not one row each, and a publish that
// changes neither list (a busy flag, a refresh that finds the same) keeps the rows it has.
TEST(ArchiveRecoveryManyRequests, onlyRowsInViewAreBuiltAndKeptAcrossPublishes) {
    application();
    RecoveryRuntime runtime;
    std::vector<Json> requests;
    for (int i = 0; i < 5000; ++i) requests.push_back(RecoveryRuntime::request("op" + std::to_string(i), "482913"));
    // 500 to a page makes ten pages of requests, so the lists also come together over many round
    // trips.
    runtime.serve(requests, {RecoveryRuntime::archive("a1"), RecoveryRuntime::archive("a2")}, 500);
    auto sheet = std::make_unique<ConnectorArchiveRecoveryView>(&runtime.model(), runtime.status());
    sheet->show();
    // The larger limit leaves room for those pages. Waiting for the full 5000 makes sure that the
    // check on rows is made against the complete list.
    ASSERT_TRUE(test::turnUntil([&] { return runtime.model().requests().size() == 5000 && !runtime.model().busy(); },
                                std::chrono::seconds(60)));
    test::turnUntil([] { return false; }, std::chrono::milliseconds(200));
    // The dots are escaped and the name must start with the prefix and its last dot, so only
    // request rows match and not the widgets inside them.
    const QRegularExpression rowName("^archiveRecovery\\.request\\.");
    const auto rows = sheet->findChildren<QWidget*>(rowName);
    ASSERT_FALSE(rows.empty());
    // A loose bound, far below 5000, so that it does not depend on the exact height of a row.
    EXPECT_LE(rows.size(), 100) << "rows are made as they come into view";
    ASSERT_TRUE(sheet->findChild<QWidget*>("archiveRecovery.request.op0"));
    // A QPointer turns null when its widget is deleted. It can therefore tell whether this very
    // row survives, where a new search by name would also accept a rebuilt one.
    const QPointer<QWidget> first = sheet->findChild<QWidget*>("archiveRecovery.request.op0");

    button(sheet.get(), "archiveRecovery.refresh")->click();
    // Waits for busy to begin before waiting for it to end. Otherwise the second wait could be
    // over before the refresh had started.
    ASSERT_TRUE(test::turnUntil([&] { return runtime.model().busy(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(first->findChild<QPushButton*>()->isEnabled()) << "busy disables the rows' buttons";
    ASSERT_TRUE(test::turnUntil([&] { return !runtime.model().busy(); }, std::chrono::seconds(60)));
    test::turnUntil([] { return false; }, std::chrono::milliseconds(100));
    ASSERT_TRUE(first) << "the same lists keep the same rows";
    EXPECT_TRUE(first->findChild<QPushButton*>()->isEnabled());

    // Scrolling down makes the next rows.
    auto* list = sheet->findChild<QScrollArea*>("archiveRecovery.list");
    // Rows built at the bottom can make the list longer and move its maximum, so the jump is
    // repeated with time in between for the sheet to add them.
    for (int i = 0; i < 5; ++i) {
        list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
    }
    EXPECT_GT(sheet->findChildren<QWidget*>(rowName).size(), rows.size());
}

// A window manager writes the confirmation's title in its title bar beside an icon and the
// frame's buttons, and elides it where that bar is too narrow: the dialog is wide enough for the
// whole question there, in both languages, and inside it the question is never cut.
TEST_F(ArchiveRecoveryViewTest, confirmationLeavesItsTitleRoomInTheTitleBar) {
    const std::vector<std::pair<const char*, QString>> languages = {
        {"zh-Hans", QStringLiteral("批准这台新设备恢复所选备份？")},
        {"en", QStringLiteral("Let this new device recover the selected backup?")}};
    for (const auto& [language, question] : languages) {
        SCOPED_TRACE(language);
        // Set before the sheet is opened, so that its texts are made in this language from the
        // start.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        auto sheet = open();
        sheet->findChild<QWidget*>("archiveRecovery.request.op1")
            ->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1")
            ->click();
        // Lets the layout settle first, since the widths are measured below.
        test::turnUntil([] { return false; }, std::chrono::milliseconds(100));
        QDialog* confirmation = sheet->confirmation();
        ASSERT_TRUE(confirmation);
        EXPECT_EQ(confirmation->windowTitle(), question);
        auto* title = confirmation->findChild<QLabel*>("archiveRecovery.confirmation.title");
        EXPECT_EQ(title->text(), question);
        // A label at least as wide as its size hint has room for its text on the line.
        EXPECT_GE(title->width(), title->sizeHint().width());
        // Bold letters usually run wider than regular ones, so a title bar that draws its text in
        // bold is covered too.
        QFont titleBar = QFontDatabase::systemFont(QFontDatabase::TitleFont);
        titleBar.setBold(true);
        // With a question 300 pixels wide and a font 20 pixels high, the dialog has to be at least
        // 300 + 5 × 20 = 400 pixels wide.
        const QFontMetrics metrics(titleBar);
        // Icon, minimise, maximise and close: four buttons about a title bar's height each.
        EXPECT_GE(confirmation->width(), metrics.horizontalAdvance(question) + 5 * metrics.height());
        confirmation->reject();
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

// One Han character is enough: "批准备份 r-a1" counts as Chinese and "r-a1" does not. Digits and Latin
// letters in codes and revisions therefore do not matter.
bool hasChinese(const QString& text) {
    for (const QChar c : text)
        if (c.script() == QChar::Script_Han) return true;
    return false;
}

// Every text the sheet and its confirmation show: titles, labels and buttons.
QStringList shownTexts(const QWidget* top) {
    // isVisibleTo asks whether a widget would show if top were shown, so hidden ones, such as a
    // notice with nothing to say, are left out while labels in nested widgets are found.
    QStringList texts{top->windowTitle()};
    for (const auto* label : top->findChildren<QLabel*>())
        if (label->isVisibleTo(top)) texts << label->text();
    for (const auto* button : top->findChildren<QPushButton*>())
        if (button->isVisibleTo(top)) texts << button->text();
    return texts;
}

// In English every text of the sheet is English, those built around the runtime's values and the
// client's notices included; in Chinese the same places read Chinese.
TEST_F(ArchiveRecoveryViewTest, eachLanguageReadsItsOwnTextsOnly) {
    // The notices expected in one language, in the order in which the loop brings them about.
    struct Language {
        const char* choice;
        const char* approved;
        const char* readFailed;
        const char* unconfirmed;
    };
    for (const Language& language : {
             Language{"en", "The selected backup is approved; waiting for the new device to finish receiving it.",
                      "Recovery requests cannot be read right now; make sure Connector is ready on this computer, "
                      "then try again.",
                      "The approval is not confirmed yet; the original operation is kept. Choosing the same request "
                      "and backup again checks the existing approval and creates no second one."},
             Language{"zh-Hans", "已批准所选备份，等待新设备完成接收。",
                      "暂时无法读取备份恢复请求，请确认本机 Connector 已就绪后重试。",
                      "批准结果尚未确认，原操作已保留。重新选择同一请求与备份会核对原授权，不会生成另一份授权。"},
         }) {
        SCOPED_TRACE(language.choice);
        const bool english = std::string(language.choice) == "en";
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language.choice);
        auto sheet = open();
        auto* row = sheet->findChild<QWidget*>("archiveRecovery.request.op1");
        ASSERT_TRUE(row);
        EXPECT_EQ(row->findChild<QLabel*>("archiveRecovery.code")->text(),
                  english ? "New device's verification code: 111111" : "新设备校验码：111111");
        auto* approve = row->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1");
        EXPECT_EQ(approve->text(), english ? "Approve Backup r-a1" : "批准备份 r-a1");
        approve->click();
        ASSERT_TRUE(sheet->confirmation());
        EXPECT_EQ(sheet->confirmation()->findChild<QLabel*>("archiveRecovery.confirmation.message")->text(),
                  english ? "Check the code: 111111\nBackup: r-a1" : "请核对：111111\n备份：r-a1");
        // Works in both directions: in English no text may contain a Han character, and in Chinese
        // each one must.
        for (const QString& text : shownTexts(sheet->confirmation()))
            EXPECT_EQ(hasChinese(text), !english) << text.toStdString();
        button(sheet->confirmation(), "archiveRecovery.confirmation.confirm")->click();
        ASSERT_TRUE(test::turnUntil([&] { return runtime.model().requests().size() == 1 && !runtime.model().busy(); }));
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
        auto* notice = sheet->findChild<QLabel*>("archiveRecovery.notice");
        EXPECT_EQ(notice->text(), language.approved);
        for (const QString& text : shownTexts(sheet.get())) EXPECT_EQ(hasChinese(text), !english) << text.toStdString();

        // With a status that has run out, the list cannot be read and an approval is not confirmed.
        auto expired = runtime.status();
        expired.validUntilMs = 0;
        // A second sheet over the same model, differing only in its status. The refresh it starts
        // fails and leaves the lists alone, which is why op2 still has a row to click below.
        ConnectorArchiveRecoveryView stale(&runtime.model(), expired);
        stale.show();
        ASSERT_TRUE(test::turnUntil([&] { return !runtime.model().busy(); }));
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(stale.findChild<QLabel*>("archiveRecovery.notice")->text(), language.readFailed);
        stale.findChild<QWidget*>("archiveRecovery.request.op2")
            ->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1")
            ->click();
        button(stale.confirmation(), "archiveRecovery.confirmation.confirm")->click();
        ASSERT_TRUE(test::turnUntil([&] { return runtime.model().notice() && !runtime.model().busy(); }));
        test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
        // The same expired status gives another notice here: a failed approval is reported as
        // unconfirmed, not as a failed read.
        EXPECT_EQ(stale.findChild<QLabel*>("archiveRecovery.notice")->text(), language.unconfirmed);
        stale.close();
        sheet.reset();
        // op1 has been approved in this round, and the next language needs both requests on offer
        // again.
        runtime.serve({RecoveryRuntime::request("op1", "111111"), RecoveryRuntime::request("op2", "222222")},
                      {RecoveryRuntime::archive("a1"), RecoveryRuntime::archive("a2", false),
                       RecoveryRuntime::archive("a3", true, std::nullopt)});
    }
    // A runtime with nothing pending.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    runtime.serve({}, {RecoveryRuntime::archive("a1")});
    ConnectorArchiveRecoveryView empty(&runtime.model(), runtime.status());
    empty.show();
    // The model still holds op2 from the loop, so an empty list proves that this sheet's own
    // refresh has been published.
    ASSERT_TRUE(test::turnUntil([&] { return !runtime.model().busy() && runtime.model().requests().empty(); }));
    test::turnUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(empty.findChild<QLabel*>("archiveRecovery.notice")->text(), "No new device is waiting for approval");
    // Leaves no language choice behind for whatever runs next in this process or reads the same
    // preferences.
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

TEST_F(ArchiveRecoveryViewTest, bothLanguagesOnScreen) {
    const std::string pictures = VESSIK_SCREENSHOT_DIR;
    // Makes missing parents too, and does not mind a directory that is already there.
    std::filesystem::create_directories(pictures);
    for (const char* language : {"zh-Hans", "en"}) {
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        auto sheet = open();
        const QString title = sheet->findChild<QLabel*>("archiveRecovery.title")->text();
        EXPECT_EQ(title, std::string(language) == "en" ? "Approve Recovery" : "备份恢复批准");
        sheet->findChild<QWidget*>("archiveRecovery.request.op1")
            ->findChild<QPushButton*>("archiveRecovery.approve.app.vessik/a1/r-a1")
            ->click();
        test::turnUntil([] { return false; }, std::chrono::milliseconds(100));
        // grab() draws the widget itself and not the screen, so the sheet and its dialog each need
        // a picture. That makes two per language, for example archive-recovery-en.png and
        // archive-recovery-confirm-en.png, and save() gives false when the file cannot be written.
        EXPECT_TRUE(
            sheet->grab().toImage().save(QString::fromStdString(pictures + "/archive-recovery-" + language + ".png")));
        EXPECT_TRUE(sheet->confirmation()->grab().toImage().save(
            QString::fromStdString(pictures + "/archive-recovery-confirm-" + language + ".png")));
        // Closes the question without approving, so both requests are still there for the next
        // language.
        sheet->confirmation()->reject();
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

}  // namespace
}  // namespace vessik
