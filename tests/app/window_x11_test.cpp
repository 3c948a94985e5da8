// The application from the assembled bundle under Xvfb with the stand-in runtime: the main
// window with a real pairing code in both languages (saved as pictures beside the build), and
// quitting the interface, which leaves the runtime running.
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <QMessageBox>

#include "AppTestSupport.h"
#include "app/ConnectorHomeView.h"
#include "app/ConnectorSettingsView.h"
#include "app/VessikConnectorApp.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibFloatingController.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "localization/UILocalized.h"
#include "platform/defaults/UserDefaults.h"
#include "recovery/ConnectorArchiveRecoveryModel.h"
#include "supervision/QrDecode.h"
#include "support/LoopbackPort.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;

// The paths are string macros set by the build. kResources is built from kBundle, which works
// because namespace-scope objects of one file are initialised in the order they are written, so
// keep kBundle first.
const std::string kBundle = VESSIK_BUNDLE_DIR;
const std::string kResources = kBundle + "/Contents/Resources";
const std::string kPictures = VESSIK_SCREENSHOT_DIR;

// Reads the pid from the status file under the state directory. A missing file, broken JSON or a
// pid of the wrong type that throws a std::exception ends as nullopt, so callers see "no runtime"
// instead of an exception.
std::optional<pid_t> runtimeOf(const std::string& stateDirectory) {
    try {
        const auto status = json::parseObject(test::readFile(stateDirectory + "/peer-direct-v1/desktop/status.json"));
        const auto pid = json::requireInteger<int32_t>(status, "pid");
        // TearDown hands this number to kill, where 0 and negative values address whole process
        // groups and 1 is init. Such a pid is therefore treated as no runtime.
        if (pid > 1) return pid;
    } catch (const std::exception&) {}
    return std::nullopt;
}

// Signal 0 delivers nothing and just tests whether the pid can be signalled. A process that has
// ended but has not been reaped yet still counts as alive here.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// What a reader sees in a window: labels, buttons, tooltips and the picker's choices.
QStringList visibleTexts(QWidget* top) {
    QStringList texts;
    for (QWidget* widget : top->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show if top were shown, so hidden blocks are
        // left out even when top itself is not on screen. The host name is free text and may
        // contain the very word a caller searches for.
        if (!widget->isVisibleTo(top) || widget->objectName() == QLatin1String("connector.hostName")) continue;
        if (auto* label = qobject_cast<QLabel*>(widget)) texts << label->text();
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts << button->text();
        if (auto* combo = qobject_cast<QComboBox*>(widget)) {
            for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
        }
        if (!widget->toolTip().isEmpty()) texts << widget->toolTip();
    }
    // An empty text compares equal to a null QString, so this drops the texts of icon-only buttons
    // and blank labels too.
    texts.removeAll(QString());
    return texts;
}

// A port nobody listens on now, so runtimes of tests running side by side never meet.
std::string freePort() { return std::to_string(test::freeTcpPort()); }

// Gives each test its own home folder, a free port and an app built on the bundle's resources. A
// test builds the app, shows the window and then calls awaitCode, which fills m_runtime; TearDown
// uses that to end the runtime, which outlives the interface. The app is a local of the test body,
// so it is destroyed before TearDown runs and before the home folder goes.
class MainWindowOnX11 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, but TearDown still runs. m_runtime is
        // empty then, so no signal is sent.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test-session)";
        if (!std::filesystem::exists(kBundle + "/Contents/MacOS/Vessik Connector"))
            GTEST_SKIP() << "the assembled bundle is missing";
        // Qt needs its application object before the first widget is constructed, so this comes
        // before anything that may create one.
        test::ensureWidgetApplication();
        // SetUp runs once per test, while the function-local static makes the installation happen
        // once per process.
        static UICatalogTranslator* translator = UICatalogTranslator::install();
        (void)translator;
        ::setenv("VESSIK_PEER_LISTEN_PORT", freePort().c_str(), 1);
    }
    void TearDown() override {
        // The runtime does not end with the interface, so it has to be signalled here. The
        // liveness check skips a runtime that has already gone.
        if (m_runtime && alive(*m_runtime)) ::kill(*m_runtime, SIGTERM);
        // The preference is kept outside the fixture, so a language chosen by one test would
        // otherwise carry over into the next.
        UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
    }

    std::unique_ptr<VessikConnectorApp> application() {
        // The lambda captures the fixture and reads m_home, as does the downloads lambda inside
        // it. The app must therefore not outlive the fixture.
        return std::make_unique<VessikConnectorApp>([this] {
            auto env = ConnectorModel::standardEnvironment({"Vessik Connector"});
            env.homeDirectory = m_home.path();
            env.makeInstallation = &test::installedCopySession;
            // The runtime and the interface each look up their resources separately, so both are
            // pointed at the bundle.
            env.runtime.resourceFolder = [] { return std::optional<std::string>(kResources); };
            env.resourceFolder = [] { return std::optional<std::string>(kResources); };
            // This just names a path below the temporary home and creates nothing. A test that
            // exports a file has to create the folder first.
            env.diagnostics.downloadsFolder = [this] {
                return std::optional<std::string>(m_home.path() + "/Downloads");
            };
            return env;
        });
    }

    // Waits for the runtime's status and the code on screen; remembers the runtime to end it.
    bool awaitCode(VessikConnectorApp& app) {
        ConnectorModel& model = app.model();
        // The model having an image is not enough: the widget must also be visible, so that a grab
        // of the window contains the code. The widget is looked up again on each poll, because it
        // may not exist at first.
        const bool published = test::waitFor(
            [&] {
                auto* qr = app.mainWindow()->findChild<QWidget*>("connector.pairingQR");
                return model.qrImage() && qr && qr->isVisible();
            },
            60s);
        // Read even when the wait timed out, so that TearDown can still end a runtime that started
        // but never showed a code.
        m_runtime = runtimeOf(model.stateDirectory());
        return published;
    }

    // A fresh folder for each test, since gtest constructs a new fixture object per test.
    test::TempDir m_home;
    // Empty until awaitCode has found a valid pid in the status file.
    std::optional<pid_t> m_runtime;
};

TEST_F(MainWindowOnX11, showsARealPairingCodeInBothLanguages) {
    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    for (const char* language : {"zh-Hans", "en"}) {
        // The language changes while the window is open, so the second round also shows that
        // existing widgets are redrawn in the new language.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        // A condition that never holds turns waitFor into a fixed pause. Its false result is
        // expected and is not checked.
        test::waitFor([] { return false; }, 1200ms);  // a tick of the timeline and the redraws
        const QImage picture = window.grab().toImage();
        std::filesystem::create_directories(kPictures);
        const std::string path = kPictures + "/main-window-" + language + ".png";
        ASSERT_TRUE(picture.save(QString::fromStdString(path))) << path;
        // The picture is measured in device pixels, so on a scaled display it can be wider than
        // the window's logical width; hence a lower bound and not an exact size.
        EXPECT_GE(picture.width(), ConnectorMainWindow::kMinimumWidth);
        // The whole column too, as tall as its content.
        QWidget* column = window.homeView()->widget();
        const QImage whole = column->grab().toImage();
        ASSERT_TRUE(whole.save(QString::fromStdString(kPictures + "/main-window-" + language + "-full.png")));
        // The code on screen is the model's payload, readable by a camera.
        const auto read = test::decodeQr(picture);
        // Decoded from the window's picture and not from the model's image, so wrong scaling,
        // clipping or covering of the code would fail here. The assertion also guards the
        // dereferences below.
        ASSERT_TRUE(read) << language;
        EXPECT_EQ(*read, *app->model().qrPayload());
        EXPECT_TRUE(read->starts_with("vessik://peer-bind/"));

        // The settings window beside it, in the same language.
        ConnectorSettingsView& settings = app->showSettings();
        test::waitFor([] { return false; }, 300ms);
        ASSERT_TRUE(
            settings.grab().toImage().save(QString::fromStdString(kPictures + "/settings-" + language + ".png")));

        // English never speaks of "Mac"; the host's own name is the user's and shown as it is.
        if (std::string(language) == "en") {
            // The element type is spelled out because the two pointers have different classes,
            // from which a plain braced list could not deduce a common type.
            for (QWidget* top : std::initializer_list<QWidget*>{&window, &settings}) {
                // The pattern's word boundaries match "your Mac" but not "Machine", so longer
                // words with the same beginning do not fail the test.
                for (const QString& text : visibleTexts(top))
                    EXPECT_FALSE(text.contains(QRegularExpression("\\bMac\\b"))) << text.toStdString();
            }
        }
    }
}

TEST_F(MainWindowOnX11, exportedDiagnosticLandsInDownloadsAndTheWindowSaysSoInBothLanguages) {
    // The environment only names this folder, so it has to exist before the export is started.
    std::filesystem::create_directories(m_home.path() + "/Downloads");
    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    auto* button = window.findChild<QAbstractButton*>("connector.exportDiagnostic");
    ASSERT_TRUE(button);
    ASSERT_TRUE(button->isEnabled());
    auto* codex = window.findChild<QAbstractButton*>("connector.openCodexSharedInput");
    ASSERT_TRUE(codex);
    EXPECT_TRUE(codex->isEnabled());
    button->click();
    DiagnosticExport& diagnostics = app->model().diagnostics();
    // Waits for the file's location and for the end of the export together, so the report is not
    // read while the export still runs. On a timeout the notice is printed as the likeliest
    // explanation.
    ASSERT_TRUE(test::waitFor(
        [&] { return diagnostics.diagnosticFileURL().has_value() && !diagnostics.exportingDiagnostic(); }, 60s))
        << diagnostics.diagnosticNotice().value_or("");
    const std::string report = test::readFile(*diagnostics.diagnosticFileURL());
    const auto parsed = json::parseObject(report);
    EXPECT_EQ(json::requireString(parsed, "protocol"), "vessik.connector-diagnostic.v1");
    // A missing listenerRunning falls back to false and so fails just as an explicit false would.
    EXPECT_EQ(json::requireObject(parsed, "backendStatus").value("listenerRunning", false), true);
    // The report is searched as raw text, not field by field, so the home path or the pairing
    // payload is found wherever in the document it might appear.
    EXPECT_EQ(report.find(m_home.path()), std::string::npos) << "no private path in the report";
    EXPECT_EQ(report.find(*app->model().qrPayload()), std::string::npos) << "no pairing code in the report";

    // The export is over before the language changes, so the notice already on screen has to be
    // translated again, not just a later one.
    for (const char* language : {"zh-Hans", "en"}) {
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        test::waitFor([] { return false; }, 600ms);
        QWidget* column = window.homeView()->widget();
        ASSERT_TRUE(column->grab().toImage().save(
            QString::fromStdString(kPictures + "/diagnostic-exported-" + language + ".png")));
        const QStringList texts = visibleTexts(&window);
        const QString saved = std::string(language) == "en" ? "Downloads" : "下载文件夹";
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const QString& text) { return text.contains(saved); }))
            << language;
    }
}

// The user's way through a port held by another process: the alert is cancelled, the connection
// diagnostic copied (which reads the port again), the alert raised again from the block and
// confirmed. The runtime's own scripts end exactly that process, the runtime starts, and the
// column stays where it was while the port block goes away under the focus.
TEST_F(MainWindowOnX11, aDiagnosticCopiedBeforeThePortCleanUpLeavesItConfirmable) {
    test::ProcessLaunch launch;
    // The port is the one SetUp put into the environment, where the runtime will look for it too.
    // Node prints "listening" from the callback of listen, that is, once the port is really taken.
    launch.argv = {"/usr/bin/node", "-e",
                   std::string("require('net').createServer().listen(") + std::getenv("VESSIK_PEER_LISTEN_PORT") +
                       ", '0.0.0.0', () => console.log('listening'))"};
    launch.killedWithTest = true;
    test::SpawnedProcess holder(launch);
    // The app must not start before the port is held, or the runtime could get it first and no
    // conflict would arise.
    ASSERT_TRUE(holder.runUntil([&] { return holder.out().find("listening") != std::string::npos; }, 10s))
        << holder.err();

    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    // With less height the column can be taller than its viewport, which gives the scroll position
    // compared at the end something to lose.
    window.resize(window.width(), 600);
    ConnectorRuntime& runtime = app->model().runtime();
    ConnectorHomeView* home = window.homeView();
    // Looks the button up afresh on each call, because the alert is closed and raised again during
    // the test and a stored pointer could dangle. Without an alert, or without a button of that
    // role, the result is null, which the waits below use as "not yet".
    const auto button = [&](const char* role) {
        QMessageBox* alert = home->portConflictAlert();
        QAbstractButton* found = nullptr;
        for (QAbstractButton* b : alert ? alert->buttons() : QList<QAbstractButton*>{})
            if (b->objectName() == QLatin1String(role)) found = b;
        return found;
    };
    ASSERT_TRUE(test::waitFor([&] { return button("confirm") != nullptr; }, 60s)) << runtime.message();
    button("cancel")->click();
    // The first alert must be gone before the next steps; otherwise the later wait for a confirm
    // button could be met by the old alert.
    ASSERT_TRUE(test::waitFor([&] { return !home->showsPortConflict(); }));

    window.findChild<QAbstractButton*>("connector.copyUpgradeDiagnostic")->click();
    ASSERT_TRUE(test::waitFor(
        [&] { return app->model().diagnostics().diagnosticNotice() == "已复制诊断，不含密钥或会话内容。"; }, 60s));
    auto* clean = window.findChild<QAbstractButton*>("connector.cleanPort");
    clean->setFocus(Qt::MouseFocusReason);  // as the click leaves it
    clean->click();
    ASSERT_TRUE(test::waitFor([&] { return button("confirm") != nullptr; }));
    // Taken while the alert is up and before the confirmation, so it is the position the column
    // must still have once the port block has disappeared.
    const int scrolled = home->verticalScrollBar()->value();
    button("confirm")->click();
    // Back in the window, as the user is: the block's focus moves within the active window. This
    // desktop has no window manager to give the window the focus when the user clicks it, and the
    // toolkit's own request carries the time of the last event it saw, which the server drops for
    // good once the alert's going changed the focus later. So the test does what a window manager
    // does for the click (a focus change at the server's current time), until the window is active.
    const auto giveFocus = [&] {
        test::ProcessLaunch focus;
        focus.argv = {"/usr/bin/xdotool", "windowfocus", std::to_string(window.winId())};
        focus.input = test::Stream::null;
        focus.output = test::Stream::null;
        focus.error = test::Stream::null;
        test::SpawnedProcess tool(focus);
        tool.waitExit(5s);
    };
    // Set one second back so that the first poll asks for the focus at once. Later polls ask again
    // after at least 500 ms, which avoids starting a new xdotool process on each one.
    auto lastAsked = std::chrono::steady_clock::now() - 1s;
    ASSERT_TRUE(test::waitFor([&] {
        if (QApplication::activeWindow() == &window) return true;
        if (std::chrono::steady_clock::now() - lastAsked >= 500ms) {
            giveFocus();
            lastAsked = std::chrono::steady_clock::now();
        }
        return false;
    }));

    // The port's holder has to end through the clean-up itself; the test sends it no signal.
    ASSERT_TRUE(test::waitFor([&] { return holder.poll(); }, 60s))
        << runtime.message() << " " << (runtime.portConflict() ? runtime.portConflict()->reason.value_or("") : "");
    // With SIGTERM being 15 this is 143, whereas SIGKILL would give 137. So the holder was asked
    // to end and not killed outright. It has already ended, hence the wait of zero seconds.
    EXPECT_EQ(holder.waitExit(0s), 128 + SIGTERM);
    ASSERT_TRUE(awaitCode(*app)) << runtime.message();
    EXPECT_FALSE(runtime.portConflict().has_value());
    // The block is hidden, not deleted: findChild must still return it for this line to work.
    EXPECT_FALSE(window.findChild<QWidget*>("connector.upgradeStatus")->isVisible());
    EXPECT_EQ(home->verticalScrollBar()->value(), scrolled);
}

TEST_F(MainWindowOnX11, codexWithoutAnInstalledCopyEndsInOneAlert) {
    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    auto* codex = window.findChild<QAbstractButton*>("connector.openCodexSharedInput");
    // The pointer is tested first, so a missing button fails the assertion instead of being
    // dereferenced.
    ASSERT_TRUE(codex && codex->isEnabled());
    // click() has to return while the alert is still open, because the code that answers the alert
    // comes after it in this same function.
    codex->click();
    QMessageBox* alert = nullptr;
    ASSERT_TRUE(test::waitFor(
        [&] {
            // The cast gives null while no modal widget is up or when it is of another class, and
            // the object name tells this alert from other message boxes.
            alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            return alert && alert->objectName() == "codex.result";
        },
        20s));
    EXPECT_EQ(alert->text(), UILocalized(QStringLiteral("未找到可核验的 Codex 桌面应用。")));
    // The button stays disabled while the alert is unanswered, so a second click cannot start
    // another attempt.
    EXPECT_TRUE(test::waitFor([&] { return !codex->isEnabled(); }, 5s)) << "one action at a time";
    alert->accept();
    // Model and button are checked together: the flag alone could clear while the button stayed
    // disabled.
    EXPECT_TRUE(test::waitFor([&] { return !app->model().codex().openingSharedCodex() && codex->isEnabled(); }, 5s));
}

TEST_F(MainWindowOnX11, backupRecoveryApprovalFromTheSheetReachesTheRuntime) {
    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    auto* open = window.findChild<QAbstractButton*>("connector.archiveRecovery");
    ASSERT_TRUE(open && open->isEnabled());
    open->click();
    QDialog* sheet = nullptr;
    QAbstractButton* approve = nullptr;
    ASSERT_TRUE(test::waitFor(
        [&] {
            // Searched for again on each poll, as the sheet may appear some time after the click,
            // and its buttons after that.
            sheet = window.findChild<QDialog*>("archiveRecovery.sheet");
            if (!sheet) return false;
            for (auto* button : sheet->findChildren<QAbstractButton*>()) {
                // The names are this prefix followed by a part that differs per request. The loop
                // does not stop at a match, so with several usable buttons the last one found is
                // approved.
                if (button->objectName().startsWith("archiveRecovery.approve.") && button->isVisible() &&
                    button->isEnabled())
                    approve = button;
            }
            return approve != nullptr;
        },
        30s))
        << "the stand-in's pending requests never showed";
    approve->click();
    // Looked up right after the click without a wait, so the confirmation has to be created during
    // the click itself.
    QDialog* confirmation = sheet->findChild<QDialog*>("archiveRecovery.confirmation");
    ASSERT_TRUE(confirmation);
    confirmation->findChild<QAbstractButton*>("archiveRecovery.confirmation.confirm")->click();
    // The file lies in the runtime's state directory, so its appearing shows that the approval
    // left the interface and was recorded.
    const std::string approvals = app->model().stateDirectory() + "/backup-archive-local-v1/approvals.json";
    ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(approvals); }, 30s));
    const auto recorded = json::parse(test::readFile(approvals));
    // Must be an assertion that stops the test, since the next line indexes the first element.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["archiveId"], "archive-main");
    // A separate wait, because the file can exist before the interface has received the answer and
    // set its notice.
    ASSERT_TRUE(test::waitFor(
        [&] {
            return app->model().archiveRecovery().notice() ==
                   std::optional<std::string>("已批准所选备份，等待新设备完成接收。");
        },
        10s));
    std::filesystem::create_directories(kPictures);
    EXPECT_TRUE(sheet->grab().toImage().save(QString::fromStdString(kPictures + "/archive-recovery-approved.png")));
}

// Both of the stand-in's requests approved, one after the other; a refresh then reads the same
// as a freshly opened sheet: nothing is waiting.
TEST_F(MainWindowOnX11, refreshingAfterTheLastApprovalSaysNoDeviceIsWaiting) {
    // Fixes the language because the label's text is compared below with literal Chinese strings.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    auto app = application();
    ConnectorMainWindow& window = app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    const ConnectorArchiveRecoveryModel& recovery = app->model().archiveRecovery();
    window.findChild<QAbstractButton*>("connector.archiveRecovery")->click();
    QDialog* sheet = nullptr;
    // The single equals sign is meant: the lambda stores the sheet and its value doubles as the
    // condition, so the wait ends with a non-null pointer.
    ASSERT_TRUE(test::waitFor([&] { return (sheet = window.findChild<QDialog*>("archiveRecovery.sheet")); }));
    // Requires the loading to be over as well as both requests to be listed, so the counting below
    // starts from a settled list.
    ASSERT_TRUE(test::waitFor([&] { return !recovery.busy() && recovery.requests().size() == 2; }, 30s));
    auto* notice = sheet->findChild<QLabel*>("archiveRecovery.notice");
    // left is the number of requests before the approval. With 2, one must remain afterwards and a
    // refresh follows; with 1, none remain and the loop breaks, leaving the last refresh to the
    // code after it.
    for (std::size_t left = 2; left > 0; --left) {
        SCOPED_TRACE(left);
        // Starts as null in each round, so a button from the previous round, which may be gone, is
        // never clicked.
        QAbstractButton* approve = nullptr;
        ASSERT_TRUE(test::waitFor([&] {
            for (auto* button : sheet->findChildren<QAbstractButton*>())
                if (button->objectName().startsWith("archiveRecovery.approve.") && button->isVisible() &&
                    button->isEnabled())
                    approve = button;
            return approve != nullptr;
        }));
        approve->click();
        auto* confirmation = sheet->findChild<QDialog*>("archiveRecovery.confirmation");
        ASSERT_TRUE(confirmation);
        confirmation->findChild<QAbstractButton*>("archiveRecovery.confirmation.confirm")->click();
        ASSERT_TRUE(test::waitFor([&] { return !recovery.busy() && recovery.requests().size() == left - 1; }, 30s));
        ASSERT_TRUE(test::waitFor([&] { return notice->isVisible(); }));
        EXPECT_EQ(notice->text(), QStringLiteral("已批准所选备份，等待新设备完成接收。"));
        if (left == 1) break;
        // With a request left, a refresh lists it and clears the notice.
        auto* refresh = sheet->findChild<QAbstractButton*>("archiveRecovery.refresh");
        ASSERT_TRUE(test::waitFor([&] { return refresh->isEnabled(); }));
        refresh->click();
        // Waiting for the notice to vanish matters for the next round: its check for a visible
        // notice would otherwise pass on the text left from this approval.
        ASSERT_TRUE(test::waitFor([&] { return !recovery.busy() && !notice->isVisible(); }, 30s));
        EXPECT_EQ(recovery.requests().size(), 1u);
    }

    auto* refresh = sheet->findChild<QAbstractButton*>("archiveRecovery.refresh");
    ASSERT_TRUE(test::waitFor([&] { return refresh->isEnabled(); }));
    refresh->click();
    ASSERT_TRUE(test::waitFor(
        [&] {
            // The label is checked together with busy, because until the refresh finishes it may
            // still show the approval text.
            return !recovery.busy() && notice->isVisible() && notice->text() == QStringLiteral("没有等待批准的新设备");
        },
        30s))
        << notice->text().toStdString() << " / " << recovery.notice().value_or("none");
    EXPECT_TRUE(recovery.requests().empty());
}

TEST_F(MainWindowOnX11, quittingTheInterfaceLeavesTheRuntimeRunning) {
    auto app = application();
    app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    ASSERT_TRUE(m_runtime);
    ASSERT_TRUE(alive(*m_runtime));

    // The menu's last entry ends the event loop.
    QAction* quit = app->delegate().menu()->actions().back();
    // Triggered from a zero timer so that it runs inside exec(); a quit before the loop has
    // started would have no effect.
    QTimer::singleShot(0, quit, &QAction::trigger);
    QTimer::singleShot(20s, qApp, [] { QCoreApplication::exit(2); });  // never hang the run
    // A normal quit gives 0, while the fallback timer gives 2, so a menu entry that does nothing
    // fails here.
    EXPECT_EQ(QApplication::exec(), 0);

    // The interface's objects are destroyed and the remaining events handled before the check, so
    // clean-up in destructors is covered too.
    app.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(alive(*m_runtime));
    // A signal sent during shutdown may need a moment to take effect, so the runtime is looked at
    // again after half a second.
    test::waitFor([] { return false; }, 500ms);
    EXPECT_TRUE(alive(*m_runtime));
}

TEST_F(MainWindowOnX11, withoutATrayClosingTheWindowEndsTheInterfaceButNotTheRuntime) {
    auto app = application();
    // A precondition of the scenario: with a tray icon, closing the window would not be the
    // situation tested here.
    ASSERT_FALSE(app->delegate().hasStatusItem()) << "this X server has no system tray";
    ConnectorMainWindow& window = app->showMainWindow();
    ASSERT_TRUE(awaitCode(*app)) << app->model().runtime().message();
    ASSERT_TRUE(m_runtime);

    // The close is delivered once the event loop runs, so it is the loop's reaction to the closed
    // window that ends exec() with 0.
    QTimer::singleShot(0, &window, &QWidget::close);
    QTimer::singleShot(20s, qApp, [] { QCoreApplication::exit(2); });  // never hang the run
    EXPECT_EQ(QApplication::exec(), 0);
    app.reset();
    EXPECT_TRUE(alive(*m_runtime));
}

}  // namespace
}  // namespace vessik
