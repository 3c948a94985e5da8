/*
 * Checks the companion's card: which controls it shows, how its switch and wake button drive the
 * floating controller, and its texts in Chinese and English. Each test changes the model or
 * controller behind a shown card and reads the widgets back. The controller is built but not
 * started, so no panel or poll takes part. Language changes may arrive through the event loop, so
 * the language tests spin until the first expected text appears before they read the rest.
 */
#include <filesystem>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "FloatingFixture.h"
#include "companion/ConnectorQuibCard.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "localization/UILanguageEnvironment.h"
#include "localization/UILocalizedText.h"

namespace vessik {
namespace {

using test::FloatingRig;

// The card in a window of its own under a language environment, as the main window holds it.
struct CardRig {
    explicit CardRig(const char* language) : rig(false, false) {
        // One translator serves all rigs in the process; later rigs reuse the one installed first.
        if (!translator) translator = UICatalogTranslator::install();
        // The language goes into two stores: the process-wide defaults here, before the card is
        // built, and the rig's own defaults below, which the environment was given.
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, language);
        window.resize(560, 200);
        card = new ConnectorQuibCard(rig.model.get(), rig.controller.get(), &window);
        card->setGeometry(20, 20, 520, 160);
        environment = new UILanguageEnvironment(&window, *rig.defaults, UILanguageEnvironment::standardSystem());
        rig.defaults->set(UILanguageChoice::kPreferenceKey, language);
        // Qt reports a child of a hidden window as not visible, so the isVisible() checks need the
        // window shown.
        window.show();
        QCoreApplication::processEvents();
    }
    // The standard defaults outlive the rig, so a language left there would leak into the next
    // test.
    ~CardRig() { UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey); }

    void screenshot(const char* name) {
        // Lets pending layout and repaints finish, so that the picture shows the current texts.
        QCoreApplication::processEvents();
        std::filesystem::create_directories(VESSIK_SCREENSHOT_DIR);
        window.grab().save(QString(VESSIK_SCREENSHOT_DIR) + "/" + name);
    }

    static inline UICatalogTranslator* translator = nullptr;
    FloatingRig rig;
    // Declared after `rig`, so the window and the card inside it are destroyed before the model
    // and controller the card points to.
    QWidget window;
    ConnectorQuibCard* card;
    UILanguageEnvironment* environment;
};

TEST(QuibCard, ControlsFollowTransferWakeAndCompanion) {
    CardRig c("zh-Hans");
    struct Case {
        const char* name;
        bool canWake;
        bool companion;
        bool wake, floating;
    };
    // The model here never transfers, so the cancel button stays hidden throughout.
    for (const auto& k : std::vector<Case>{{"nothing", false, false, false, false},
                                           {"companion only", false, true, false, true},
                                           {"wake and companion", true, true, true, true},
                                           {"wake only", true, false, true, false}}) {
        SCOPED_TRACE(k.name);
        // Each row sets both inputs, so no row leans on the one before. The last row also takes
        // the companion away again, which must hide the switch.
        c.rig.model->setCanWake(k.canWake);
        c.rig.model->publishCompanion(k.companion ? std::optional<std::string>("quib_1") : std::nullopt,
                                      json::Json::object());
        EXPECT_FALSE(c.card->cancelButton()->isVisible());
        EXPECT_EQ(c.card->wakeButton()->isVisible(), k.wake);
        EXPECT_EQ(c.card->floatingSwitch()->isVisible(), k.floating);
    }
    EXPECT_EQ(c.card->wakeButton()->objectName(), "connector.quibWake");
    EXPECT_EQ(c.card->floatingSwitch()->objectName(), "connector.quibFloatingEnabled");
    EXPECT_EQ(c.card->status()->objectName(), "connector.quibStatus");
}

TEST(QuibCard, TheSwitchTurnsTheFloatingCompanionOffOnceAndShowsTheControllersValue) {
    CardRig c("zh-Hans");
    c.rig.model->publishCompanion("quib_1", json::Json::object());
    ASSERT_TRUE(c.card->floatingSwitch()->isChecked());
    int changes = 0;
    QObject::connect(c.rig.controller.get(), &ConnectorQuibFloatingController::changed, [&] { ++changes; });
    c.card->floatingSwitch()->click();
    // Exactly one: the switch being set again from the controller's signal must not come back as a
    // second change.
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(c.rig.controller->enabled());
    EXPECT_FALSE(c.card->floatingSwitch()->isChecked());
    c.rig.controller->setEnabled(true);
    EXPECT_TRUE(c.card->floatingSwitch()->isChecked()) << "follows the controller";

    // Switched off first, so the wake click has to turn the companion on as well as ask the model
    // to wake.
    c.rig.controller->setEnabled(false);
    c.rig.model->setCanWake(true);
    c.card->wakeButton()->click();
    EXPECT_TRUE(c.rig.controller->enabled());
    EXPECT_TRUE(c.rig.model->wantsWake());
}

TEST(QuibCard, ShowsBothLanguages) {
    struct Case {
        const char* language;
        QString title, status, wake, floating;
    };
    for (const auto& k : std::vector<Case>{
             {"zh-Hans", "桌面 QUIB", "正在核对 QUIB 身份…", "接回桌面", "桌面悬浮"},
             {"en", "Desktop QUIB", "Checking the QUIB identity…", "Bring Back to Desktop", "Float on Desktop"}}) {
        SCOPED_TRACE(k.language);
        CardRig c(k.language);
        c.rig.model->setCanWake(true);
        c.rig.model->publishCompanion("quib_1", json::Json::object());
        // Only the title is waited for; the other texts are expected to have changed by then.
        ASSERT_TRUE(test::spinUntil([&] { return c.card->title()->text() == k.title; }, std::chrono::seconds(5)))
            << c.card->title()->text().toStdString();
        EXPECT_EQ(c.card->status()->text(), k.status);
        EXPECT_EQ(c.card->wakeButton()->text(), k.wake);
        EXPECT_EQ(c.card->floatingSwitch()->text(), k.floating);
        // An unknown status stays in Chinese.
        c.rig.model->setStatus("一条没有译文的状态");
        EXPECT_EQ(c.card->status()->text(), QString("一条没有译文的状态"));
        // Puts back a status that has a translation, so the picture shows the card wholly in one
        // language.
        c.rig.model->setStatus(ConnectorQuibModel::kInitialStatus);
        c.screenshot((std::string("quib-card-") + k.language + ".png").c_str());
    }
}

// Where the web engine cannot run (as root with its sandbox on), the card says so in the user's
// language and offers no take-back, whatever the model held before.
TEST(QuibCard, AWebEngineThatCannotRunIsNamedInBothLanguagesWithoutATakeBack) {
    for (const auto& [language, text] : std::vector<std::pair<const char*, QString>>{
             {"zh-Hans", ConnectorQuibModel::kEngineCannotRunStatus},
             {"en", "The web engine cannot run on this computer, so the desktop QUIB cannot be shown; the QUIB "
                    "identity and the phone are kept."}}) {
        SCOPED_TRACE(language);
        CardRig c(language);
        // Waking is allowed and a companion published, which would normally show the wake button.
        // Its absence below therefore comes from the renderer failure.
        c.rig.model->setCanWake(true);
        c.rig.model->publishCompanion("quib_1", json::Json::object());
        c.rig.model->rendererUnavailable(ConnectorQuibRendererFailure::engineCannotRun);
        ASSERT_TRUE(test::spinUntil([&] { return c.card->status()->text() == text; }, std::chrono::seconds(5)))
            << c.card->status()->text().toStdString();
        EXPECT_FALSE(c.card->wakeButton()->isVisible());
        // The Chinese expectation is the model's own constant, so the comparison above would pass
        // whatever that text said; this check looks at the wording itself.
        EXPECT_FALSE(c.card->status()->text().contains("WebKit"));
    }
}

}  // namespace
}  // namespace vessik
