// The update card offscreen in both interface languages, over an updater with a scripted
// worker; pictures of the card and of the tray's update entry are kept in the build folder.
#include <atomic>
#include <thread>

#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/AppTestSupport.h"
#include "app/ConnectorAppDelegate.h"
#include "app/ConnectorSettingsView.h"
#include "localization/UILanguageChoice.h"
#include "localization/UILanguageEnvironment.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/notify/DockTile.h"
#include "support/TempDir.h"
#include "updates/ConnectorUpdateCard.h"
#include "updates/ConnectorUpdater.h"

namespace vessik {
namespace {

using Result = ConnectorUpdater::Result;
// The first two fields appear in the headline as "Vessik Connector 1.2.0 (120)". The notes are
// keyed by language code.
const ConnectorUpdater::Release kRelease{120, "1.2.0", 4096, {{"zh", "修复了配对问题。"}, {"en", "Fixes pairing."}}};

// Time stands still and a scheduled callback is dropped, so no timer moves the updater on. The
// handle is still a real object, not null.
class NoClock : public UpdaterClock {
public:
    double nowMs() const override { return 0; }
    std::unique_ptr<Pending> after(std::chrono::milliseconds, std::function<void()>) override {
        return std::make_unique<Pending>();
    }
};

class UpdateCard : public ::testing::Test {
protected:
    void SetUp() override {
        test::ensureWidgetApplication();
        // save() writes into this folder, and writing an image does not create missing folders.
        QDir().mkpath(QString::fromUtf8(VESSIK_SCREENSHOT_DIR));
    }
    // The standard defaults are shared by the whole process, so a language left there would reach
    // later tests.
    void TearDown() override { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    // An updater whose steps answer from `answers` in order; the gate holds them while closed.
    std::unique_ptr<ConnectorUpdater> updater(std::vector<Result> answers, bool autoDownload = false) {
        // Written each time, false included, because updaters made in one test share these
        // defaults. With false, an available release waits for a click on the download button.
        defaults.set(ConnectorUpdater::kDownloadKey, autoDownload);
        ConnectorUpdater::Environment env;
        env.defaults = &defaults;
        env.bundle = ConnectorUpdater::BundleFacts{"/r", "100", "org.example.test"};
        // A std::function may be copied, and copies of the worker must take answers from one
        // queue. The queue has no lock, so it counts on one step running at a time.
        auto queue = std::make_shared<std::vector<Result>>(std::move(answers));
        // The captures are shared pointers, so the worker touches no fixture member from its
        // thread.
        env.worker = [queue, gate = gate](const std::string&, const std::string&, int64_t, const std::string&,
                                          std::optional<int64_t>) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // A step the test did not plan for ends as a visible failure instead of reading from
            // an empty vector.
            if (queue->empty()) return Result::failed("TEST_NO_ANSWER");
            Result next = queue->front();
            queue->erase(queue->begin());
            return next;
        };
        env.clock = &clock;
        env.dockTile = &tile;
        env.inApp = &inApp;
        // Swallows the notification and never calls back, so no delivery result reaches the
        // updater.
        env.deliver = [](const UserNotificationCenter::Request&, std::function<void(ConnectorUpdater::Delivery)>) {};
        // Has to run off the interface thread: a test closes this gate and later opens it from
        // that thread, which would otherwise hang here. The empty pid it returns means the
        // installer did not open.
        env.openPackage = [gate = openGate](const std::string&, int64_t) {
            while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return std::optional<pid_t>();
        };
        // The updater gets plain pointers to the defaults, clock, tile and notification center, so
        // it must be gone before the fixture is.
        return std::make_unique<ConnectorUpdater>("/state", false, std::move(env));
    }

    // Builds a card in a window that is never shown. The caller owns the returned window, which
    // owns the card. Tests declare the updater before the window, so the card goes first.
    static QWidget* window(ConnectorUpdateCard*& card, ConnectorUpdater* updater, const char* language) {
        auto* top = new QWidget;
        // Set before the card is made, since a child widget takes its locale from its parent.
        top->setLocale(QLocale(QString::fromLatin1(language)));
        auto* column = new QVBoxLayout(top);
        card = new ConnectorUpdateCard(updater, top);
        column->addWidget(card);
        top->setMinimumWidth(480);
        top->adjustSize();
        return top;
    }

    static QString text(ConnectorUpdateCard* card, const char* name) {
        auto* label = card->findChild<QLabel*>(QString::fromLatin1(name));
        // isVisibleTo() tells whether the label would show if the card did; isVisible() would be
        // false throughout, as the window is not shown. A missing label and a hidden one both give
        // an empty string.
        return label && label->isVisibleTo(card) ? label->text() : QString();
    }
    // Gives null for an unknown name, and callers use the result unchecked, so the names must
    // match the card's object names.
    static QPushButton* button(ConnectorUpdateCard* card, const char* name) {
        return card->findChild<QPushButton*>(QString::fromLatin1(name));
    }
    static void save(QWidget* widget, const std::string& name) {
        // The card's content may have changed since the window was last sized, and the picture
        // would cut it off. A failed ASSERT below leaves this function but not the test that
        // called it.
        widget->adjustSize();
        ASSERT_TRUE(widget->grab().toImage().save(
            QString::fromStdString(std::string(VESSIK_SCREENSHOT_DIR) + "/" + name + ".png")));
    }

    // Has to come before `defaults`, whose initializer takes a path from it.
    test::TempDir folder;
    UserDefaults defaults{folder.file("defaults.json")};
    NoClock clock;
    DockTile tile;
    NotificationCenter inApp;
    // True means open, so steps run freely unless a test closes a gate. Worker threads hold their
    // own reference to the flag.
    std::shared_ptr<std::atomic<bool>> gate = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<bool>> openGate = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(UpdateCard, showsTheReleaseAndItsNextStepInBothLanguages) {
    struct Language {
        const char* locale;
        QString message, notes, download, install, check;
    };
    const std::vector<Language> languages = {
        {"zh_CN", "发现 Connector 新版本。", "修复了配对问题。", "下载更新", "安装更新", "检查更新"},
        {"en_US", "A new version of Connector is available.", "Fixes pairing.", "Download Update", "Install Update",
         "Check for Updates"},
    };
    for (const auto& language : languages) {
        // start() uses up the first answer and the click on the download button the second.
        auto model = updater({Result{"available", kRelease, {}, {}}, Result{"ready", kRelease, {}, {}}});
        ConnectorUpdateCard* card = nullptr;
        std::unique_ptr<QWidget> top(window(card, model.get(), language.locale));
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "available"; }));
        EXPECT_EQ(text(card, "connector.updateHeadline"), "Vessik Connector 1.2.0 (120)") << language.locale;
        EXPECT_EQ(text(card, "connector.updateMessage"), language.message) << language.locale;
        EXPECT_EQ(text(card, "connector.updateNotes"), language.notes) << language.locale;
        EXPECT_EQ(button(card, "connector.downloadUpdate")->text(), language.download);
        // Exactly one of the two action buttons shows at a time: download while "available",
        // install once "ready".
        EXPECT_TRUE(button(card, "connector.downloadUpdate")->isVisibleTo(card));
        EXPECT_FALSE(button(card, "connector.installUpdate")->isVisibleTo(card));
        EXPECT_EQ(button(card, "connector.checkUpdate")->text(), language.check);
        EXPECT_TRUE(button(card, "connector.checkUpdate")->isEnabled());
        save(top.get(), std::string("update-card-available-") + language.locale);

        button(card, "connector.downloadUpdate")->click();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "ready"; }));
        EXPECT_TRUE(button(card, "connector.installUpdate")->isVisibleTo(card));
        EXPECT_EQ(button(card, "connector.installUpdate")->text(), language.install);
        EXPECT_FALSE(button(card, "connector.downloadUpdate")->isVisibleTo(card));
        save(top.get(), std::string("update-card-ready-") + language.locale);
    }
}

TEST_F(UpdateCard, busyReadyShowsProgressAndInstallWithCheckDisabled) {
    const std::string package = "/state/connector-updates-v1/update-120-3f2a.pkg";
    // Only the second answer carries a package path. start() takes the first, the click on install
    // takes the second, and its package then goes to openPackage, where the closed gate holds it.
    auto model = updater({Result{"ready", kRelease, {}, {}}, Result{"ready", kRelease, {}, package}});
    ConnectorUpdateCard* card = nullptr;
    std::unique_ptr<QWidget> top(window(card, model.get(), "zh_CN"));
    model->start();
    // The phase alone is not enough, because "ready" and busy can be true together, as the rest of
    // this test shows.
    ASSERT_TRUE(test::waitFor([&] { return model->phase() == "ready" && !model->busy(); }));
    auto* progress = card->findChild<QProgressBar*>("connector.updateProgress");
    EXPECT_FALSE(progress->isVisibleTo(card));
    EXPECT_TRUE(button(card, "connector.checkUpdate")->isEnabled());
    // The verified package is being handed to the installer: still "ready", and busy.
    openGate->store(false);
    button(card, "connector.installUpdate")->click();
    ASSERT_TRUE(test::waitFor([&] { return model->phase() == "ready" && model->busy(); }));
    EXPECT_TRUE(progress->isVisibleTo(card));
    EXPECT_TRUE(button(card, "connector.installUpdate")->isVisibleTo(card));
    EXPECT_FALSE(button(card, "connector.checkUpdate")->isEnabled());
    save(top.get(), "update-card-busy-zh_CN");
    // openPackage now returns its empty pid, which ends the step as a failure with its own reason
    // code.
    openGate->store(true);
    ASSERT_TRUE(test::waitFor([&] { return !model->busy(); }));
    EXPECT_EQ(model->phase(), "failed");
    EXPECT_EQ(text(card, "connector.updateReason"), "UPDATE_INSTALLER_OPEN_FAILED");
    EXPECT_TRUE(button(card, "connector.checkUpdate")->isEnabled());
}

TEST_F(UpdateCard, beforeStartTheButtonsDoNothing) {
    // There are no answers, so a step started by mistake would end in TEST_NO_ANSWER.
    auto model = updater({});
    ConnectorUpdateCard* card = nullptr;
    std::unique_ptr<QWidget> top(window(card, model.get(), "zh_CN"));
    EXPECT_FALSE(button(card, "connector.checkUpdate")->isEnabled());
    // click() works on a button that is not shown, provided it is enabled, so these two calls
    // really test that nothing starts.
    button(card, "connector.downloadUpdate")->click();
    button(card, "connector.installUpdate")->click();
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(text(card, "connector.updateMessage"), "自动检查更新，准备好后提醒你安装。");
    EXPECT_EQ(text(card, "connector.updateHeadline"), "");
    EXPECT_EQ(card->objectName(), "connector.updateNotice");
}

TEST_F(UpdateCard, aFailedStepShowsItsReasonSelectable) {
    for (const char* language : {"zh_CN", "en_US"}) {
        auto model = updater({Result::failed("UPDATE_FEED_DOWN")});
        ConnectorUpdateCard* card = nullptr;
        std::unique_ptr<QWidget> top(window(card, model.get(), language));
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "failed"; }));
        auto* reason = card->findChild<QLabel*>("connector.updateReason");
        EXPECT_EQ(text(card, "connector.updateReason"), "UPDATE_FEED_DOWN");
        EXPECT_TRUE(reason->textInteractionFlags() & Qt::TextSelectableByMouse);
        // Which of the three signs holds depends on the fonts of the machine, so any one of them
        // counts as monospaced.
        EXPECT_TRUE(reason->font().fixedPitch() || reason->font().styleHint() == QFont::Monospace ||
                    reason->font().family().contains("Mono", Qt::CaseInsensitive));
        EXPECT_EQ(text(card, "connector.updateMessage"),
                  std::string(language) == "zh_CN"
                      ? QString("暂时无法检查更新，当前已安装的 Connector 继续运行；可重试或导出诊断日志。")
                      : QString("Updates cannot be checked right now; the installed Connector keeps running. Try "
                                "again or export the diagnostic log."));
        save(top.get(), std::string("update-card-failed-") + language);
    }
}

// The settings window is open while the card grows: from its first line to a release with notes
// and two buttons, then to a failed step's longer message and its reason. The window grows with
// it: the buttons keep their height and the message its last line, in both languages.
TEST_F(UpdateCard, growingInsideAnOpenSettingsWindowKeepsButtonsAndMessageWhole) {
    for (const char* choice : {"zh-Hans", "en"}) {
        SCOPED_TRACE(choice);
        // Stored before the settings window is built; unlike window(), this test sets no locale on
        // a widget.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, choice);
        // The first answer is used by start(), the second by the click on the check button.
        auto model = updater({Result{"available", kRelease, {}, {}}, Result::failed("UPDATE_FEED_DOWN")});
        ConnectorSettingsView settings(model.get());
        settings.show();
        ASSERT_TRUE(test::waitFor([&] { return settings.isVisible(); }));
        auto* card = settings.findChild<ConnectorUpdateCard*>();
        ASSERT_TRUE(card);
        // Checks that nothing visible is squeezed at the current step. It runs after every change
        // because each one makes the card taller or shorter.
        const auto whole = [&](const char* step) {
            SCOPED_TRACE(step);
            // Handling the first round of events can post new layout requests, which the second
            // round carries out before anything is measured.
            QCoreApplication::processEvents();
            QCoreApplication::processEvents();
            for (auto* button : card->findChildren<QPushButton*>()) {
                if (!button->isVisibleTo(card)) continue;
                EXPECT_GE(button->height(), button->sizeHint().height()) << button->objectName().toStdString();
            }
            for (auto* label : card->findChildren<QLabel*>()) {
                if (!label->isVisibleTo(card) || !label->wordWrap()) continue;
                // heightForWidth() gives the height the wrapped text needs at the label's present
                // width; a smaller label would cut off its last line. Labels without wrapping are
                // skipped above, as their height does not follow their width.
                EXPECT_GE(label->height(), label->heightForWidth(label->width())) << label->text().toStdString();
            }
            EXPECT_LE(card->geometry().bottom(), settings.contentsRect().bottom());
        };
        whole("idle");
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "available"; }));
        whole("available");
        // isVisible() can be used here, unlike in text(), because this window is really shown.
        EXPECT_TRUE(button(card, "connector.downloadUpdate")->isVisible());
        button(card, "connector.checkUpdate")->click();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "failed"; }));
        whole("failed");
        EXPECT_TRUE(card->findChild<QLabel*>("connector.updateReason")->isVisible());
        ASSERT_TRUE(settings.grab().save(
            QString::fromStdString(std::string(VESSIK_SCREENSHOT_DIR) + "/settings-update-failed-" + choice + ".png")));
    }
}

TEST_F(UpdateCard, notesFollowTheLanguageWithoutFallBack) {
    // Locales other than Chinese get the English notes, including French and the "C" locale.
    const std::vector<std::pair<const char*, QString>> cases = {{"zh_CN", "修复了配对问题。"},
                                                                {"fr_FR", "Fixes pairing."},
                                                                {"C", "Fixes pairing."},
                                                                {"en_GB", "Fixes pairing."}};
    auto model = updater({Result{"available", kRelease, {}, {}}});
    // Started before any card exists, so each card has to read the updater's present state when it
    // is built and cannot rely on a later change.
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return model->phase() == "available"; }));
    for (const auto& [locale, notes] : cases) {
        ConnectorUpdateCard* card = nullptr;
        std::unique_ptr<QWidget> top(window(card, model.get(), locale));
        EXPECT_EQ(card->notes(), notes) << locale;
    }
    auto onlyChinese =
        updater({Result{"available", ConnectorUpdater::Release{121, "1.2.1", 1, {{"zh", "仅中文"}}}, {}, {}}});
    onlyChinese->start();
    ASSERT_TRUE(test::waitFor([&] { return onlyChinese->phase() == "available"; }));
    ConnectorUpdateCard* card = nullptr;
    std::unique_ptr<QWidget> top(window(card, onlyChinese.get(), "en_US"));
    // The release has Chinese notes only. An English window shows none rather than text in the
    // wrong language.
    EXPECT_EQ(card->notes(), "");
    EXPECT_EQ(text(card, "connector.updateNotes"), "");
}

// Release notes, the version and a failure's reason are the update script's text: shown as
// written, never as markup.
TEST_F(UpdateCard, releaseTextsAreShownAsWritten) {
    // Holds tags and an entity; &amp; must stay five characters and not turn into a single &.
    const std::string notes = R"(<b>bold</b> &amp; <img src=file:///etc/hostname> <a href="x">link</a>)";
    auto model =
        updater({Result{"available", ConnectorUpdater::Release{122, "1.<i>2</i>.3", 1, {{"en", notes}}}, {}, {}}});
    model->start();
    ASSERT_TRUE(test::waitFor([&] { return model->phase() == "available"; }));
    ConnectorUpdateCard* card = nullptr;
    std::unique_ptr<QWidget> top(window(card, model.get(), "en_US"));
    // The format is checked separately because QLabel::text() returns the string as it was set, so
    // the comparisons below would pass even if the label drew it as markup.
    for (const char* name : {"connector.updateNotes", "connector.updateHeadline"})
        EXPECT_EQ(card->findChild<QLabel*>(name)->textFormat(), Qt::PlainText) << name;
    EXPECT_EQ(text(card, "connector.updateNotes"), QString::fromStdString(notes));
    EXPECT_EQ(text(card, "connector.updateHeadline"), "Vessik Connector 1.<i>2</i>.3 (122)");

    auto failing = updater({Result::failed("<b>CODE</b>")});
    // Points `card` at the new window's card; the first window stays alive in `top`.
    std::unique_ptr<QWidget> second(window(card, failing.get(), "en_US"));
    failing->start();
    ASSERT_TRUE(test::waitFor([&] { return failing->phase() == "failed"; }));
    EXPECT_EQ(card->findChild<QLabel*>("connector.updateReason")->textFormat(), Qt::PlainText);
}

TEST_F(UpdateCard, trayEntryAndBadgeInBothLanguages) {
    for (const auto& [choice, entry] : std::vector<std::pair<const char*, QString>>{
             {"zh-Hans", "有新版本，查看更新…"}, {"en", "New Version Available, View Update…"}}) {
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, choice);
        ConnectorAppDelegate::Environment env;
        // With no bundle identifier, no system tray and an empty terminate, the delegate can start
        // offscreen and cannot end the test process.
        env.bundleIdentifier = [] { return std::optional<std::string>(); };
        env.systemTrayAvailable = [] { return false; };
        env.terminate = [] {};
        ConnectorAppDelegate delegate(env);
        delegate.applicationDidFinishLaunching();
        auto model = updater({Result{"available", kRelease, {}, {}}});
        model->setObjectName(choice);
        // Both rounds offer release 120 and share these defaults, so the first round's mark must
        // not carry over into the second.
        defaults.remove(ConnectorUpdater::kNotifiedKey);
        delegate.setUpdater(model.get());
        model->start();
        ASSERT_TRUE(test::waitFor([&] { return model->phase() == "available"; }));
        // Builds the menu again now that the phase is "available", before its actions are read.
        delegate.rebuildMenu();
        const auto actions = delegate.menu()->actions();
        // Guards the index used below, which needs at least six actions.
        ASSERT_GT(actions.size(), 5);
        EXPECT_EQ(actions[5]->text(), entry) << choice;
        EXPECT_TRUE(actions[5]->isEnabled()) << choice;
        save(delegate.menu(), std::string("update-tray-menu-") + choice);
        EXPECT_EQ(tile.badgeLabel(), "\u2191");
        const QImage plain = ConnectorAppDelegate::statusIcon().pixmap(44, 44).toImage();
        const QImage badged = ConnectorAppDelegate::badgedIcon(tile.badgeLabel()).pixmap(44, 44).toImage();
        // Compares the pixels at one size, which shows that the badge is really drawn onto the
        // icon.
        EXPECT_NE(plain, badged);
        // The name has no language in it, so the second round overwrites the first round's
        // picture.
        ASSERT_TRUE(badged.save(QString::fromStdString(std::string(VESSIK_SCREENSHOT_DIR) + "/update-tray-badge.png")));
    }
}

}  // namespace
}  // namespace vessik
