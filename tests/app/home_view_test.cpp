// The main window's column, cards and dialogs, found by their identifiers, in both languages.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QToolButton>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "WindowFixture.h"
#include "app/ConnectorBindingsCard.h"
#include "app/ConnectorFeatures.h"
#include "app/ConnectorHomeView.h"
#include "app/ConnectorPairingQRCodeRegion.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using test::Json;
using test::WindowFixture;

// The two script names are keys into the fake runtime: behave() gives one a shell command to run
// in its place, and called() and arguments() report on its runs under the same name.
constexpr const char* kUpgrade = "mac-runtime-upgrade-v1.mjs";
constexpr const char* kPort = "port-recovery.mjs";

// What the window shows, per language.
struct Language {
    // Selects the window's language when passed to WindowFixture, and also the readable suffix of
    // the test name at the end of the Languages suite.
    std::string choice;
    QString notReady;
    QString generateFailed;
    QString readingIssue;
    QString fingerprint;  // for the host key "0123456789abcdef…"
    QString validityPrefix;
    QString copiedFingerprint;
    QString unconfirmed;
    QString noCandidates;
    QString twoCandidates;
    QString forceClean;
    QString forceTitle;
    QString plainTitle;
    // Compared as a whole list with the alert's buttons, so the order counts too: the refusing
    // button comes first, the confirming one second.
    QStringList forceButtons;
    QStringList plainButtons;
    QString completeUpgrade;
    QString upgradeTitle;
    // Expected for a status that counts five devices, one of them a simulator the card leaves out:
    // four remain, and only one of those is online.
    QString summary;
    QString online;
    QString offline;
    QString unavailable;
    // The singular forms matter in English, where "candidate" and "device" lose their s at a count
    // of one; the Chinese texts only change their number.
    QString oneCandidate;
    QString oneDeviceSummary;
};

const Language kChinese{
    "zh-Hans",
    "配对二维码尚未就绪",
    "配对二维码生成失败",
    "正在读取本机连接状态…",
    "宿主密钥指纹 0123456789ab…",
    "二维码一次有效，",
    "已复制完整宿主密钥指纹。",
    "绑定信息暂未确认，原有配对仍保留。",
    "未发现公网 IPv6 候选",
    "发现 2 个公网 IPv6 候选",
    "强制清理占用…",
    "强制结束这些占用进程？",
    "连接端口被占用",
    {"取消", "确认强制结束并重试"},
    {"取消", "确认结束并重试"},
    "任务已结束，继续更新",
    "正常关闭旧终端并更新后台？",
    "已配对 4 台设备 · 1 台在线",
    "在线",
    "离线",
    "此功能尚未提供。",
    "发现 1 个公网 IPv6 候选",
    "已配对 1 台设备 · 1 台在线",
};

const Language kEnglish{
    "en",
    "Pairing QR Code Not Ready Yet",
    "Pairing QR Code Could Not Be Generated",
    "Reading this computer's connection status…",
    "Host key fingerprint 0123456789ab…",
    "Valid once, until ",
    "Full host key fingerprint copied.",
    "Binding information is not confirmed yet; existing pairings are kept.",
    "No public IPv6 candidate found",
    "2 public IPv6 candidates found",
    "Force Clean Up Port…",
    "Force End These Processes Using the Port?",
    "Connection Port Is in Use",
    {"Cancel", "Confirm Force End and Retry"},
    {"Cancel", "Confirm End and Retry"},
    "Tasks Have Ended, Continue Update",
    "Close the Old Terminals Normally and Update the Background?",
    "4 paired devices · 1 online",
    "Online",
    "Offline",
    "This feature is not available yet.",
    "1 public IPv6 candidate found",
    "1 paired device · 1 online",
};

// 16 + 48 = 64 characters. The first twelve, 0123456789ab, are what the fingerprint label may
// show; the long tail lets a test tell a shortened copy from the full key.
const std::string kHostKey = "0123456789abcdef" + std::string(48, 'e');

// Builds the shell command for an occupied port by splicing the mode between two raw strings.
// Single quotes keep the JSON's double quotes intact in the shell. The token is "tok" whatever the
// mode, so two findings can share a token and differ only in how the processes would be ended.
std::string occupied(const char* mode) {
    return std::string(
               R"(printf '{"state":"occupied","port":10444,"owners":[{"pid":99,"port":10444,"processName":"node","canSignal":true}],"canClean":true,"confirmationToken":"tok","mode":")") +
           mode + R"("}')";
}

// An empty online leaves the key out of the JSON altogether, which is a different input from
// false; the ordering test uses both.
Json device(const std::string& id, const std::string& name, std::optional<bool> online,
            const char* environment = "device", const char* product = "vessik") {
    Json d{{"id", id}, {"name", name}, {"environment", environment}, {"product", product}};
    // Adding the key with a default here would lose the "not reported" case.
    if (online) d["online"] = *online;
    return d;
}

// A window manager writes an alert's title in its frame's title bar, in a font of its own and
// beside the frame's icon and buttons, and cuts it where the alert is too narrow.
bool leavesTitleRoom(const QWidget* alert) {
    // The desktop's own title font is used, not the alert's, because the frame around the alert is
    // what draws the title. Bold only widens the estimate, so the check leans towards asking for
    // more room.
    QFont titleBar = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleBar.setBold(true);
    const QFontMetrics metrics(titleBar);
    // Icon, minimise, maximise and close: four buttons about a title bar's height each.
    return alert->width() >= metrics.horizontalAdvance(alert->windowTitle()) + 5 * metrics.height();
}

// The alert, once laid out, is wide enough for its whole title in the title bar.
::testing::AssertionResult titleShowsWhole(const QWidget* alert) {
    // The width may settle only after the event loop has laid the alert out, so the check is
    // repeated for up to two seconds instead of being made once. A failure reports the title and
    // the final width.
    if (test::waitFor([&] { return leavesTitleRoom(alert); }, 2s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << alert->windowTitle().toStdString() << "\" cut in a "
                                         << alert->width() << " px wide alert";
}

// Each TEST_P below runs once per Language value, so an expected text has to come from language()
// and never from a literal in one language.
class HomeView : public ::testing::TestWithParam<Language> {
protected:
    // Qt needs its application object before the first widget is built, and each test builds a
    // WindowFixture as its first step.
    void SetUp() override { test::ensureWidgetApplication(); }
    const Language& language() const { return GetParam(); }
};

TEST_P(HomeView, everyDocumentedElementIsThereByItsIdentifier) {
    WindowFixture f(language().choice);
    // find() is enough here: a control has to exist under its identifier even while it is hidden.
    // Whether it is visible is asked separately with shown() below.
    for (const char* identifier : {"connector.home",
                                   "connector.mcpMarketplace",
                                   "connector.exportDiagnostic",
                                   "connector.revealDiagnostic",
                                   "connector.desktopPermissions",
                                   "connector.openCodexSharedInput",
                                   "connector.diagnosticNotice",
                                   "connector.upgradeStatus",
                                   "connector.cleanPort",
                                   "connector.recheckPort",
                                   "connector.completeUpgrade",
                                   "connector.forceUpgrade",
                                   "connector.copyUpgradeDiagnostic",
                                   "connector.pairingUnavailable",
                                   "connector.migrateLegacy",
                                   "connector.restoreLegacy",
                                   "connector.bindings",
                                   "connector.ipv6Status",
                                   "connector.openSystemSettings",
                                   "connector.refreshStatus"})
        EXPECT_TRUE(f.find(identifier)) << identifier;
    // Only what the state asks for is shown.
    EXPECT_TRUE(f.shown("connector.home"));
    // No status has been published and no script has reported anything, so the controls tied to a
    // diagnostic, an upgrade or a legacy migration exist but stay hidden.
    EXPECT_FALSE(f.shown("connector.revealDiagnostic"));
    EXPECT_FALSE(f.shown("connector.upgradeStatus"));
    EXPECT_FALSE(f.shown("connector.diagnosticNotice"));
    EXPECT_FALSE(f.shown("connector.migrateLegacy"));
    EXPECT_FALSE(f.shown("connector.restoreLegacy"));
}

TEST_P(HomeView, theHeaderSymbolIsDrawnInTheAccentColour) {
    WindowFixture f(language().choice);
    // The pixmap is read back as an image so that the drawn colour itself is tested, not a
    // property that merely names it.
    const QImage symbol = f.find<QLabel>("connector.headerSymbol")->pixmap().toImage();
    ASSERT_FALSE(symbol.isNull());
    // Near the rim of the filled circle, away from the link glyph.
    const QColor rim = symbol.pixelColor(symbol.width() / 2, symbol.height() / 12);
    // The sample lies on the vertical centre line, a twelfth of the height below the top edge.
    // rgb() compares eight-bit channels without alpha, here 20, 168, 168, so the float components
    // need no tolerance.
    EXPECT_EQ(rim.rgb(), QColor::fromRgbF(0.08f, 0.66f, 0.66f).rgb()) << rim.name().toStdString();
}

TEST_P(HomeView, withoutStatusNothingIsOfferedAndTheIssueIsShown) {
    WindowFixture f(language().choice);
    EXPECT_EQ(f.text("connector.pairingUnavailable"), language().notReady);
    EXPECT_EQ(f.text("connector.pairingUnavailableMessage"), language().readingIssue);
    EXPECT_TRUE(f.shown("connector.runtimeMessage"));
    // The code's widget must be absent, not just hidden, so no earlier or empty code can be
    // reached by its identifier.
    EXPECT_FALSE(f.find("connector.pairingQR"));
    EXPECT_FALSE(f.shown("connector.hostName"));
    EXPECT_TRUE(f.shown("connector.bindings"));
    // Guards the search below: without labels in the card the loop would run zero times and the
    // failure would not say why.
    EXPECT_NE(f.find("connector.bindings")->findChildren<QLabel*>().size(), 0);
    bool unconfirmed = false;
    // The sentence is looked up by its text among the card's labels. isVisibleTo() asks whether a
    // label would show if the window did, so the result does not depend on the window being on
    // screen.
    for (QLabel* label : f.find("connector.bindings")->findChildren<QLabel*>())
        unconfirmed |= label->isVisibleTo(&f.window()) && label->text() == language().unconfirmed;
    EXPECT_TRUE(unconfirmed);
    // An observation without a status still carries an address list. Here it is empty, and that
    // alone must give the "none found" text and an unlit light.
    f.publish(test::observationOf(std::nullopt, {}));
    EXPECT_EQ(f.text("connector.ipv6Status"), language().noCandidates);
    EXPECT_FALSE(f.find("connector.ipv6Light")->property("lit").toBool());
}

TEST_P(HomeView, aValidInvitationShowsItsCodeValidityAndTwelveFingerprintCharacters) {
    WindowFixture f(language().choice);
    // The two addresses in the second argument are what the "2 candidates" text and the lit light
    // are checked against further down.
    f.publish(test::observationOf(test::statusWithHostKey(kHostKey), {test::kPublicAddress, "2a01:4f8::2"}));
    // Checked first so that a failure to make the image is told apart from a failure of the view
    // to show it.
    ASSERT_TRUE(f.model().qrImage());
    ASSERT_TRUE(f.shown("connector.pairingQR"));
    EXPECT_TRUE(f.shown("connector.pairingRegion"));
    EXPECT_FALSE(f.shown("connector.pairingUnavailable"));
    // The region has a fixed height, so the column below it does not shift with the region's
    // contents.
    EXPECT_EQ(f.find("connector.pairingRegion")->height(), ConnectorPairingQRCodeRegion::kHeight);
    EXPECT_FALSE(f.find("connector.pairingQR")->accessibleName().isEmpty());

    // The expected time is 600'000 ms, ten minutes, after the fixture's clock. It is formatted in
    // the label's own locale, because the short time format differs between the two languages and
    // from the machine's default.
    const QString time =
        f.find("connector.pairingValidity")
            ->locale()
            .toString(QDateTime::fromMSecsSinceEpoch(test::kNowMs + 600'000).time(), QLocale::ShortFormat);
    EXPECT_TRUE(f.text("connector.pairingValidity").startsWith(language().validityPrefix));
    // Prefix and time are checked separately, which leaves the wording after the time free.
    EXPECT_TRUE(f.text("connector.pairingValidity").contains(time))
        << f.text("connector.pairingValidity").toStdString();
    EXPECT_EQ(f.text("connector.hostFingerprint"), language().fingerprint);
    EXPECT_EQ(f.text("connector.ipv6Status"), language().twoCandidates);
    EXPECT_TRUE(f.find("connector.ipv6Light")->property("lit").toBool());

    // The copy buttons call the model; its notice appears under the code.
    EXPECT_FALSE(f.shown("connector.pairingCopyNotice"));
    f.find<QToolButton>("connector.copyHostFingerprint")->click();
    // The click changes the model at once, but the view draws on a later turn of the event loop;
    // without this the notice would still be hidden.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.shown("connector.pairingCopyNotice"));
    EXPECT_EQ(f.text("connector.pairingCopyNotice"), language().copiedFingerprint);
    // The clipboard must hold all 64 characters even though the label shows twelve.
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), kHostKey);
    EXPECT_TRUE(f.find<QPushButton>("connector.copyPairingInformation"));
}

TEST_P(HomeView, anExpiredInvitationLeavesWithinATickWithoutWaitingForThePoll) {
    WindowFixture f(language().choice);
    f.publish(test::observationOf(test::validStatus()));
    ASSERT_TRUE(f.shown("connector.pairingQR"));
    // Kept so that the test can prove at its end that no status read took place in between.
    const int reads = static_cast<int>(f.model().readGeneration());
    // One millisecond beyond the ten-minute validity: 600'000 is the last moment printed to the
    // user, 600'001 is past it. Only the clock moves; nothing is published.
    f.setNow(test::atMs(test::kNowMs + 600'001));
    // Only the one-second timeline runs: no read, the model still holds the old payload.
    ASSERT_TRUE(test::waitFor([&] { return f.shown("connector.pairingUnavailable"); }, 1500ms));
    EXPECT_FALSE(f.find("connector.pairingQR"));
    EXPECT_EQ(f.text("connector.pairingUnavailable"), language().notReady);
    EXPECT_EQ(f.model().readGeneration(), reads);
    // The payload is still there, so it is the view that compares the expiry with the clock and
    // withdraws the code; it may not rely on the model having dropped it.
    EXPECT_TRUE(f.model().qrPayload());
}

TEST_P(HomeView, aValidInvitationWithoutItsCodeSaysSoAndShowsNoOldCode) {
    WindowFixture f(language().choice);
    f.publish(test::observationOf(test::validStatus()));
    // Remembered by value, since the region it belongs to is gone once the code cannot be
    // rendered.
    const QUuid guideBefore = f.find<ConnectorPairingQRCodeRegion>("connector.pairingRegion")->guideWindow();
    // Makes making the image fail while the status stays valid. That separates the two headlines:
    // "could not be generated" for this case, "not ready" for a missing or expired invitation.
    f.setRendering(false);
    f.publish(test::observationOf(test::statusWithHostKey(kHostKey)));
    EXPECT_FALSE(f.find("connector.pairingQR"));
    EXPECT_EQ(f.text("connector.pairingUnavailable"), language().generateFailed);

    // When the code returns, its region is a new one, with a new guide identity.
    f.setRendering(true);
    f.publish(test::observationOf(test::validStatus()));
    ASSERT_TRUE(f.shown("connector.pairingQR"));
    // Compares identities, not pointers: a new widget could be allocated at the old address, and a
    // pointer comparison would then mislead.
    EXPECT_NE(f.find<ConnectorPairingQRCodeRegion>("connector.pairingRegion")->guideWindow(), guideBefore);
}

// Follows a conflict from the script's report through the alert to the confirmed clean-up. The
// alert comes up by itself; no button is pressed for it.
TEST_P(HomeView, aPortConflictShowsItsControlsAndRaisesItsAlert) {
    WindowFixture f(language().choice);
    f.fake().behave(kPort, occupied("force"));
    f.model().runtime().start(f.fake().stateDirectory(), false);
    // The script runs as a separate process, so its finding arrives some turns later. ASSERT stops
    // the test here, because the code below dereferences the alert.
    ASSERT_TRUE(test::waitFor([&] { return f.alert("connector.portConflictAlert") != nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.shown("connector.upgradeStatus"));
    EXPECT_TRUE(f.shown("connector.cleanPort"));
    EXPECT_EQ(f.text("connector.cleanPort"), language().forceClean);
    EXPECT_TRUE(f.shown("connector.recheckPort"));
    EXPECT_TRUE(f.shown("connector.copyUpgradeDiagnostic"));
    EXPECT_FALSE(f.shown("connector.completeUpgrade"));

    QMessageBox* alert = f.alert("connector.portConflictAlert");
    EXPECT_EQ(alert->text(), language().forceTitle);
    EXPECT_EQ(alert->windowTitle(), language().forceTitle);
    EXPECT_TRUE(titleShowsWhole(alert));
    EXPECT_EQ(WindowFixture::buttonTitles(alert), language().forceButtons);
    // The line is put together from the owner's processName, pid and port in the JSON that
    // occupied() printed.
    EXPECT_TRUE(alert->informativeText().contains("node · PID 99 · TCP 10444"));

    // Confirming hands the presented finding's token and mode to the port-recovery script.
    ::unlink((f.fake().runtime() + "/calls/" + kPort + ".args").c_str());
    // The new answer must be in place before the click, since the click starts the script at once.
    // With "clear" the alert has no reason left to stay.
    f.fake().behave(kPort, R"(printf '{"state":"clear","owners":[]}')");
    WindowFixture::button(alert, "confirm")->click();
    // The fake script records its arguments one by one: wait until the last one is there.
    ASSERT_TRUE(test::waitFor([&] {
        // Waiting for the file alone would not do: a list read too early could end at "--mode".
        // Four or more entries with "force" last means the whole tail has been written.
        const auto recorded = f.fake().arguments(kPort);
        return recorded.size() >= 4 && recorded.back() == "force";
    }));
    const auto args = f.fake().arguments(kPort);
    ASSERT_GE(args.size(), 4u);
    // Only the last four arguments are pinned down. What precedes them may change without breaking
    // this test.
    EXPECT_EQ(std::vector<std::string>(args.end() - 4, args.end()),
              (std::vector<std::string>{"--confirmed-token", "tok", "--mode", "force"}));
    EXPECT_TRUE(test::waitFor([&] { return !f.alert("connector.portConflictAlert"); }));
}

// A process's name is that program's text: the alert shows it as written, never as markup.
TEST_P(HomeView, aPortOwnersNameIsShownAsWritten) {
    WindowFixture f(language().choice);
    // Holds a tag, an entity and an image reference. Read as rich text, the tags would vanish,
    // &amp; would become a single character and the image would be looked up on disk, so each
    // would change what is seen.
    const std::string name = R"(<b>no</b>de &amp; <img src=file:///etc/hostname>)";
    // Spelled out instead of calling occupied(), whose process name is fixed. The name inside must
    // stay identical to the string above.
    f.fake().behave(
        kPort,
        R"(printf '{"state":"occupied","port":10444,"owners":[{"pid":99,"port":10444,"processName":"<b>no</b>de &amp; <img src=file:///etc/hostname>","canSignal":true}],"canClean":true,"confirmationToken":"tok","mode":"force"}')");
    f.model().runtime().start(f.fake().stateDirectory(), false);
    ASSERT_TRUE(test::waitFor([&] { return f.alert("connector.portConflictAlert") != nullptr; }));
    QMessageBox* alert = f.alert("connector.portConflictAlert");
    // QMessageBox gives its second text this internal object name. The label is examined directly
    // because the box's own textFormat, checked last, does not by itself show how this label
    // treats its text.
    auto* informative = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_TRUE(informative);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_TRUE(informative->text().contains(QString::fromStdString(name))) << informative->text().toStdString();
    EXPECT_EQ(alert->textFormat(), Qt::PlainText);
}

// A confirmation is valid only for the finding on display. The token alone cannot decide that,
// since both findings here carry "tok"; the mode has to agree as well, or consent to a normal end
// would be used for a forced one.
TEST_P(HomeView, aConfirmationNeverActsOnAFindingTheUserHasNotSeen) {
    WindowFixture f(language().choice);
    f.fake().behave(kPort, occupied("normal"));
    f.model().runtime().start(f.fake().stateDirectory(), false);
    ASSERT_TRUE(test::waitFor([&] { return f.alert("connector.portConflictAlert") != nullptr; }));
    QMessageBox* alert = f.alert("connector.portConflictAlert");
    EXPECT_EQ(alert->text(), language().plainTitle);
    EXPECT_TRUE(titleShowsWhole(alert));
    EXPECT_EQ(WindowFixture::buttonTitles(alert), language().plainButtons);

    // The port now asks for force under the same token: no new prompt, the alert keeps the
    // finding it showed, and confirming it does not confirm the newer one.
    f.fake().behave(kPort, occupied("force"));
    // The recheck goes through the window's button while the alert is still open, so the runtime's
    // finding moves ahead of the one presented.
    f.find<QPushButton>("connector.recheckPort")->click();
    ASSERT_TRUE(test::waitFor([&] {
        // Both conditions are needed: the newer finding has arrived, and the check is over, so
        // that checkingUpgrade() turning true later could only come from the confirmation.
        const auto& finding = f.model().runtime().portConflict();
        return finding && finding->mode == "force" && !f.model().runtime().checkingUpgrade();
    }));
    QCoreApplication::processEvents();
    // Same pointer, same title: the open alert was neither replaced nor rewritten under the user's
    // hand.
    ASSERT_EQ(f.alert("connector.portConflictAlert"), alert);
    EXPECT_EQ(alert->text(), language().plainTitle);
    ::unlink((f.fake().runtime() + "/calls/" + kPort + ".args").c_str());
    WindowFixture::button(alert, "confirm")->click();
    QCoreApplication::processEvents();
    // The argument record was deleted just before the click, so called() can report only a run
    // that the click caused. There must be none.
    EXPECT_FALSE(f.model().runtime().checkingUpgrade());
    EXPECT_FALSE(f.model().runtime().cleaningPort());
    EXPECT_FALSE(f.fake().called(kPort));

    // The refused answer does not just close the alert: it comes back with the current finding.
    ASSERT_TRUE(test::waitFor([&] {
        // Looked up afresh on each attempt, because the alert closes and comes back, and the
        // earlier pointer may no longer be valid.
        QMessageBox* raised = f.alert("connector.portConflictAlert");
        return raised && raised->text() == language().forceTitle;
    }));
    EXPECT_EQ(WindowFixture::buttonTitles(f.alert("connector.portConflictAlert")), language().forceButtons);
    // Retitled, the alert makes room for its longer title too.
    EXPECT_TRUE(titleShowsWhole(f.alert("connector.portConflictAlert")));
    // The presented finding has caught up with the runtime's, so a confirmation from here on would
    // refer to what the user reads.
    EXPECT_EQ(f.window().homeView()->presentedPortConflict()->mode, "force");
    EXPECT_FALSE(f.fake().called(kPort));

    // The clean button presents the finding it is shown with.
    f.find<QPushButton>("connector.cleanPort")->click();
    QCoreApplication::processEvents();
    ASSERT_TRUE(f.alert("connector.portConflictAlert"));
    EXPECT_EQ(f.alert("connector.portConflictAlert")->text(), language().forceTitle);
    EXPECT_EQ(f.text("connector.cleanPort"), language().forceClean);
}

TEST_P(HomeView, thePortAlertKeepsFocusAndSelectionAcrossPolls) {
    WindowFixture f(language().choice);
    f.fake().behave(kPort, occupied("normal"));
    f.model().runtime().start(f.fake().stateDirectory(), false);
    ASSERT_TRUE(test::waitFor([&] { return f.alert("connector.portConflictAlert") != nullptr; }));
    QMessageBox* alert = f.alert("connector.portConflictAlert");
    QAbstractButton* confirm = WindowFixture::button(alert, "confirm");
    ASSERT_TRUE(confirm);
    confirm->setFocus();
    // focusWidget() on the alert gives the focus within that window, so the check holds even if
    // the window system has not made the alert active.
    ASSERT_EQ(alert->focusWidget(), confirm);
    // The user selects part of the explanation.
    QLabel* explanation = nullptr;
    // The explanation has no identifier of ours; it is the label whose text equals the informative
    // text.
    for (QLabel* label : alert->findChildren<QLabel*>()) {
        if (label->text() == alert->informativeText()) explanation = label;
    }
    ASSERT_TRUE(explanation);
    // Any call that sets the label's text again would drop this selection, even with the same
    // words, which makes it a sensitive probe for needless updates.
    explanation->setSelection(0, 4);
    ASSERT_TRUE(explanation->hasSelectedText());
    const QString selected = explanation->selectedText();

    // Polls, and a recheck that finds the same occupier, change nothing the alert shows.
    for (int poll = 0; poll < 3; ++poll) f.publish(test::observationOf(test::validStatus()));
    f.find<QPushButton>("connector.recheckPort")->click();
    ASSERT_TRUE(test::waitFor([&] { return !f.model().runtime().checkingUpgrade(); }));
    // The check has ended, but a redraw it asked for may still be queued. A few turns let that
    // happen before the state is compared.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();

    ASSERT_EQ(f.alert("connector.portConflictAlert"), alert);
    // The button must be the same object, not an equal one: rebuilding the buttons would lose
    // focus even if the titles matched.
    EXPECT_EQ(WindowFixture::button(alert, "confirm"), confirm);
    EXPECT_EQ(alert->focusWidget(), confirm);
    EXPECT_EQ(explanation->selectedText(), selected);
    EXPECT_EQ(alert->text(), language().plainTitle);
}

// A focused button of the port block is disabled while the confirmed clean-up runs and hidden
// with the block once the port is free: its focus moves on, the column stays where the user left
// it. Tab still brings the next control into view.
TEST_P(HomeView, focusLeavingTheVanishingPortBlockDoesNotScrollTheColumn) {
    WindowFixture f(language().choice);
    f.publish(test::observationOf(test::validStatus()));
    // Small enough that the column is taller than its viewport; the assertion on the scroll bar's
    // maximum confirms it.
    f.window().resize(760, 640);
    QApplication::setActiveWindow(&f.window());  // focus moves off a hidden widget only in the active window
    f.fake().behave(kPort, occupied("normal"));
    f.model().runtime().start(f.fake().stateDirectory(), false);
    ASSERT_TRUE(test::waitFor([&] { return f.alert("connector.portConflictAlert") != nullptr; }));
    // Cancelling only closes the alert. The conflict itself stays, so the port block and its clean
    // button remain for the steps below.
    WindowFixture::button(f.alert("connector.portConflictAlert"), "cancel")->click();
    ASSERT_TRUE(test::waitFor([&] { return !f.alert("connector.portConflictAlert"); }));
    // The alert was a window of its own, so the main window is made active again after it closes.
    QApplication::setActiveWindow(&f.window());
    QScrollBar* bar = f.window().homeView()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the column must scroll for this test";
    const int scrolled = bar->value();

    // As a click leaves it: focus on the clean button, then the clean-up is confirmed.
    f.find<QPushButton>("connector.cleanPort")->setFocus(Qt::MouseFocusReason);
    // The 0.3 s pause keeps the clean-up running long enough for the wait below to see the button
    // disabled; an instant answer could skip that state.
    f.fake().behave(kPort, R"(sleep 0.3; printf '{"state":"clear","owners":[]}')");
    f.fake().behave(kUpgrade, R"(printf '{"action":"reuse"}')");
    // Calls the model directly instead of going through the alert, so that no dialog takes the
    // focus away from the clean button.
    ASSERT_TRUE(f.model().confirmPortCleanup(*f.model().runtime().portConflict()));
    ASSERT_TRUE(test::waitFor(
        [&] { return f.model().runtime().cleaningPort() && !f.find("connector.cleanPort")->isEnabled(); }));
    // First of two moments at which focus can jump: the focused button has just been disabled. The
    // second comes when the whole block is hidden.
    EXPECT_EQ(bar->value(), scrolled);
    ASSERT_TRUE(
        test::waitFor([&] { return !f.model().runtime().checkingUpgrade() && !f.shown("connector.upgradeStatus"); }));
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), scrolled);
    // Holding the scroll position is not enough. Focus must also land on something the keyboard
    // can use, not on a hidden or disabled control.
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_TRUE(focused->isVisible() && focused->isEnabled()) << focused->objectName().toStdString();

    // Tab still brings the control it reaches into view.
    QWidget* viewport = f.window().homeView()->viewport();
    // Maps the control into viewport coordinates and requires its whole rectangle inside, so a
    // control cut off at an edge counts as not on screen.
    const auto onScreen = [&](QWidget* w) {
        return viewport->rect().contains(QRect(w->mapTo(viewport, QPoint(0, 0)), w->size()));
    };
    f.find<QPushButton>("connector.refreshStatus")->setFocus(Qt::TabFocusReason);
    // Must follow setFocus(), which may itself scroll the column to the button. Going back to the
    // top afterwards puts the focused control out of view, as the next assertion confirms.
    bar->setValue(0);
    ASSERT_FALSE(onScreen(QApplication::focusWidget()));
    // Shift+Tab is sent straight to the focused widget, so the result does not depend on the
    // window system delivering key events.
    QKeyEvent backTab(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
    QApplication::sendEvent(QApplication::focusWidget(), &backTab);
    EXPECT_NE(QApplication::focusWidget()->objectName(), "connector.refreshStatus");
    EXPECT_GT(bar->value(), 0);
    EXPECT_TRUE(onScreen(QApplication::focusWidget()));
}

TEST_P(HomeView, severalPublishesInOneTurnDrawTheWindowOnce) {
    WindowFixture f(language().choice);
    // Lets the drawing left over from building the window finish first; otherwise it would be
    // counted below.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    int renders = 0;
    QObject::connect(f.window().homeView(), &ConnectorHomeView::rendered, [&] { ++renders; });
    f.model().runtime().installationFailed(f.fake().stateDirectory(), "APP_REPLACEMENT_FAILED");  // two values
    f.model().updater().start();
    // A publish only schedules drawing. Drawing here would show a state in which just some of the
    // turn's changes had been made.
    EXPECT_EQ(renders, 0);  // nothing is drawn in the middle of the turn
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // Exactly one: zero would mean the changes were lost, more would mean that each publish
    // scheduled its own drawing.
    EXPECT_EQ(renders, 1);
    EXPECT_TRUE(f.shown("connector.upgradeStatus"));  // the last state is what is drawn
}

TEST_P(HomeView, controlsOfWorkNotBuiltYetAreDisabledAndSaySo) {
    // Pairs each control with the feature that governs it, so the same list serves a build that
    // offers none of them and the present one.
    const std::vector<std::pair<const char*, ConnectorFeature>> controls{
        {"connector.archiveRecovery", ConnectorFeature::archiveRecovery},
        {"connector.mcpMarketplace", ConnectorFeature::marketplace},
        {"connector.exportDiagnostic", ConnectorFeature::diagnosticExport},
        {"connector.openCodexSharedInput", ConnectorFeature::sharedCodex},
        {"connector.checkUpdate", ConnectorFeature::updates},
        {"connector.copyUpgradeDiagnostic", ConnectorFeature::upgradeDiagnostic},
    };
    // A build without these features: each control is disabled, says so, and a click does nothing.
    {
        // The predicate answers for every feature and refuses them all. The inner block ends this
        // window before the second one is made.
        WindowFixture f(language().choice, [](ConnectorFeature) { return false; });
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
        for (const auto& [identifier, feature] : controls) {
            auto* control = f.find<QAbstractButton>(identifier);
            ASSERT_TRUE(control) << identifier;
            EXPECT_FALSE(control->isEnabled()) << identifier;
            EXPECT_EQ(control->toolTip(), language().unavailable) << identifier;
            // click() on a disabled button does nothing in Qt, so the three checks after the loop
            // fail only if a control was left enabled or its action ran another way.
            control->click();
        }
        EXPECT_FALSE(f.window().homeView()->showsArchiveRecovery());
        EXPECT_FALSE(f.window().homeView()->showsMarketplace());
        EXPECT_FALSE(f.model().updater().manuallyChecked());
    }
    // This build: what it offers carries no such tooltip.
    WindowFixture f(language().choice);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    for (const auto& [identifier, feature] : controls) {
        auto* control = f.find<QAbstractButton>(identifier);
        ASSERT_TRUE(control) << identifier;
        // Features the present build does not offer are passed over, so the test stays valid as
        // the set of offered features changes.
        if (f.model().offers(feature)) {
            EXPECT_TRUE(control->toolTip().isEmpty()) << identifier;
        }
    }
}

TEST_P(HomeView, countsOfOneReadInTheSingular) {
    WindowFixture f(language().choice);
    Json status = test::validStatus();
    // Set together with the one-element device list, so that count and list agree.
    status["bindings"]["pairedDeviceCount"] = 1;
    status["bindings"]["devices"] = Json::array({device("zed", "Zed", true)});
    f.publish(test::observationOf(status, {test::kPublicAddress}));
    EXPECT_EQ(f.text("connector.ipv6Status"), language().oneCandidate);
    EXPECT_EQ(f.text("connector.bindingsSummary"), language().oneDeviceSummary);
}

TEST_P(HomeView, theDeviceGridIsRebuiltOnlyWhenTheDevicesChange) {
    WindowFixture f(language().choice);
    Json status = test::validStatus();
    status["bindings"]["pairedDeviceCount"] = 2;
    status["bindings"]["devices"] = Json::array({device("zed", "Zed", true), device("alpha", "Alpha", false)});
    f.publish(test::observationOf(status));
    // QPointer becomes null when its widget is destroyed. That is what lets the test notice a
    // rebuild without touching freed memory.
    QPointer<QWidget> zed = f.find("connector.pairedDevice.zed");
    QPointer<QWidget> alpha = f.find("connector.pairedDevice.alpha");
    ASSERT_TRUE(zed && alpha);

    for (int poll = 0; poll < 3; ++poll) f.publish(test::observationOf(status));
    // Rebuilding the cells on each poll would make these differ, since the old pointers would have
    // turned null.
    EXPECT_EQ(f.find("connector.pairedDevice.zed"), zed.data());
    EXPECT_EQ(f.find("connector.pairedDevice.alpha"), alpha.data());

    // Index 1 is Alpha, going from offline to online. Only this one value changes, and that must
    // be enough to rebuild the grid.
    status["bindings"]["devices"][1]["online"] = true;
    f.publish(test::observationOf(status));
    EXPECT_FALSE(alpha);  // the grid now shows what changed
    ASSERT_TRUE(f.find("connector.pairedDevice.alpha"));
    EXPECT_TRUE(f.find("connector.pairedDevice.alpha")->findChild<QWidget*>("online"));
}

TEST_P(HomeView, anUpgradeAwaitingConfirmationOffersItsButtonAndAlert) {
    WindowFixture f(language().choice);
    // "confirm" makes the runtime stop and wait for the user instead of going on with the upgrade.
    f.fake().behave(kUpgrade, R"(printf '{"action":"confirm","reason":"UPGRADE_TERMINAL_ACTIVE"}')");
    f.model().runtime().start(f.fake().stateDirectory(), false);
    ASSERT_TRUE(test::waitFor([&] { return f.model().runtime().upgradeNeedsConfirmation(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.shown("connector.upgradeStatus"));
    EXPECT_TRUE(f.shown("connector.completeUpgrade"));
    EXPECT_EQ(f.text("connector.completeUpgrade"), language().completeUpgrade);
    EXPECT_FALSE(f.shown("connector.forceUpgrade"));
    EXPECT_FALSE(f.shown("connector.cleanPort"));
    f.find<QPushButton>("connector.completeUpgrade")->click();
    // No wait is needed: unlike the port alert, which follows a script's answer, this one is
    // raised by the click itself.
    QMessageBox* alert = f.alert("connector.upgradeAlert");
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->text(), language().upgradeTitle);
    EXPECT_TRUE(titleShowsWhole(alert));
    EXPECT_TRUE(f.window().homeView()->confirmsUpgrade());
    WindowFixture::button(alert, "cancel")->click();
    EXPECT_TRUE(test::waitFor([&] { return !f.window().homeView()->confirmsUpgrade(); }));
    // Cancelling withdraws the dialog only. The upgrade still awaits its confirmation, so the user
    // can open the alert again.
    EXPECT_TRUE(f.model().runtime().upgradeNeedsConfirmation());
}

TEST_P(HomeView, pairedDevicesAreListedOnlineFirstThenByName) {
    WindowFixture f(language().choice);
    Json status = test::validStatus();
    status["bindings"]["pairedDeviceCount"] = 5;
    // The listing is deliberately out of order. Zed comes first as the only online device shown;
    // then by name Alpha, "phone 9" and "Phone 10", where case is ignored and 9 counts as less
    // than 10. Alpha has no online value and is placed among the offline ones.
    status["bindings"]["devices"] =
        Json::array({device("p10", "Phone 10", false), device("alpha", "Alpha", std::nullopt),
                     device("sim", "Simulator", true, "simulator"), device("zed", "Zed", true, "device", "dorvo"),
                     device("p9", "phone 9", false)});
    f.publish(test::observationOf(status));
    EXPECT_EQ(f.text("connector.hostName"), QStringLiteral("工作室的 Mac"));
    EXPECT_EQ(f.text("connector.bindingsSummary"), language().summary);
    QStringList order;
    // Children are returned in the order they were added, so the identifiers give the order of the
    // cells. The anchored pattern, with its dots escaped, leaves out other widgets in the card.
    for (QWidget* cell :
         f.find("connector.bindings")->findChildren<QWidget*>(QRegularExpression("^connector\\.pairedDevice\\.")))
        order << cell->objectName().mid(QStringLiteral("connector.pairedDevice.").size());
    EXPECT_EQ(order, (QStringList{"zed", "alpha", "p9", "p10"}));

    QWidget* zed = f.find("connector.pairedDevice.zed");
    EXPECT_EQ(zed->findChild<QWidget*>("online")->accessibleName(), language().online);
    EXPECT_EQ(zed->findChild<QLabel*>("product")->text(), QStringLiteral("Dorvo"));
    QWidget* alpha = f.find("connector.pairedDevice.alpha");
    // A device that reports no online value is shown as offline, not as a third state.
    EXPECT_EQ(alpha->findChild<QWidget*>("offline")->accessibleName(), language().offline);
    EXPECT_EQ(alpha->findChild<QLabel*>("product")->text(), QStringLiteral("Vessik"));
    EXPECT_GE(alpha->minimumHeight(), 46);
    // Although it is online, the simulator gets no cell, and the summary does not count it either.
    EXPECT_FALSE(f.find("connector.pairedDevice.sim"));
}

INSTANTIATE_TEST_SUITE_P(Languages, HomeView, ::testing::Values(kChinese, kEnglish),
                         [](const ::testing::TestParamInfo<Language>& param) {
                             // Test names may hold only letters, digits and underscores, so the
                             // choice "zh-Hans" cannot serve as one directly.
                             return param.param.choice == "en" ? "English" : "Chinese";
                         });

// ---- the device order ----

using Device = ConnectorDesktopStatus::Bindings::Device;

// An online argument left out stays empty rather than false, which lets the cases below check that
// the two sort alike.
Device named(std::string id, std::string name, std::optional<bool> online = std::nullopt) {
    return {std::move(id), std::move(name), "device", std::nullopt, online};
}

std::vector<std::string> idsOf(const std::vector<Device>& devices) {
    std::vector<std::string> ids;
    for (const auto& d : devices) ids.push_back(d.id);
    return ids;
}

TEST(DeviceOrder, followsTheDocumentedComparison) {
    // A fixed locale keeps the collation, and with it the expected order, independent of the
    // machine's settings.
    const QLocale locale("en_US");
    struct Case {
        std::vector<Device> listed;
        std::vector<std::string> sorted;
    };
    // One rule per row: online beats name, numbers inside names compare by value, equal names fall
    // back to the id, and an absent online equals false. In the last row x comes before y by id
    // alone.
    for (const Case& c : std::vector<Case>{
             {{named("a", "Alpha"), named("z", "Zed", true)}, {"z", "a"}},
             {{named("10", "Phone 10"), named("9", "phone 9")}, {"9", "10"}},
             {{named("b", "Same"), named("a", "Same")}, {"a", "b"}},
             {{named("x", "Same", false), named("y", "Same")}, {"x", "y"}},  // absent counts as offline
         })
        EXPECT_EQ(idsOf(ConnectorBindingsCard::sortedDevices(c.listed, locale)), c.sorted);
}

// Runs through every order of five devices and expects one result. Four names differ only in case,
// and two devices share the id "1", so neither the name as collated nor the id alone can settle
// each tie.
TEST(DeviceOrder, isTheSameWhateverTheListedOrder) {
    // Names that the comparison calls the same but that differ as strings: without a
    // consistent tie-break the order would depend on the status file's order.
    std::vector<Device> devices{named("3", "A"), named("1", "a"), named("1", "A"), named("2", "a"), named("0", "b")};
    // next_permutation reaches all orders only from the lowest one, and only with the same
    // comparison. The joined keys A1, A3, a1, a2 and b0 are all distinct, which gives 5! = 120
    // rounds.
    std::sort(devices.begin(), devices.end(),
              [](const Device& l, const Device& r) { return l.name + l.id < r.name + r.id; });
    const QLocale locale("en_US");
    std::optional<std::vector<std::pair<std::string, std::string>>> first;
    do {
        std::vector<std::pair<std::string, std::string>> result;
        // Name and id are both recorded, because the id alone would not tell "A" with id 1 from
        // "a" with id 1.
        for (const auto& d : ConnectorBindingsCard::sortedDevices(devices, locale)) result.emplace_back(d.name, d.id);
        if (!first) first = result;
        EXPECT_EQ(result, *first);
    } while (std::next_permutation(devices.begin(), devices.end(),
                                   [](const Device& l, const Device& r) { return l.name + l.id < r.name + r.id; }));
    // b comes last although its id, "0", is the lowest: the name is compared before the id.
    EXPECT_EQ(first->back(), (std::pair<std::string, std::string>{"b", "0"}));
}

TEST(GuideCompanion, widthFollowsTheRegionWidth) {
    struct Case {
        double width;
        double guide;
    };
    // The values fit half the space beside the 284-wide code, less 12, kept between 0 and 156.
    // Width 467 gives 183 / 2 - 12 = 79.5; 900 would give 296 and is held at 156; 100 would be
    // negative and becomes 0.
    for (const Case& c :
         std::vector<Case>{{284, 0}, {467, 79.5}, {468, 80}, {500, 96}, {620, 156}, {900, 156}, {100, 0}})
        EXPECT_DOUBLE_EQ(ConnectorPairingQRCodeRegion::guideWidth(c.width), c.guide) << c.width;
    // Not-a-number fails every ordering comparison and could slip through a plain clamp, so it has
    // its own check.
    EXPECT_EQ(ConnectorPairingQRCodeRegion::guideWidth(std::nan("")), 0);
}

TEST(GuideCompanion, isNotDrawnWhileTheCompanionIsNotInItsGuideState) {
    test::ensureWidgetApplication();
    // Declared before the region, which keeps a pointer to it, so it is destroyed after the
    // region.
    ConnectorQuibModel quib("/nonexistent");
    QImage image(21, 21, QImage::Format_Grayscale8);
    ConnectorPairingQRCodeRegion region(&quib, image);
    // At this width the guide would have its full 156, so its absence below is due to the
    // companion's state and not to a lack of room.
    region.resize(900, ConnectorPairingQRCodeRegion::kHeight);
    region.show();
    EXPECT_FALSE(region.findChild<QWidget*>("connector.guideQuib"));
    // The code stays centred whether or not a guide is drawn: (900 - 284) / 2 = 308.
    EXPECT_EQ(region.findChild<QWidget*>("connector.pairingQR")->geometry(), QRect(308, 0, 284, 284));
}

}  // namespace
}  // namespace vessik
