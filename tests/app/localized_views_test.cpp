/*
 * Checks that texts, window titles and the language picker follow the language choice, and that
 * alerts and the settings globe are laid out and drawn as expected. A choice reaches widgets in
 * two ways: UILanguageEnvironment gives a window and its children a locale, while
 * UICatalogTranslator serves the whole application from the standard defaults. Tests of the
 * environment use the fixture's own defaults file and system languages. Tests that write the
 * standard defaults remove the key at the end, so later ones do not inherit a choice. After
 * switching language under the translator, a test must process events before it reads a widget.
 */
#include <QComboBox>
#include <QCoreApplication>
#include <QLocale>
#include <QWidget>

#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>

#include "AppTestSupport.h"
#include "app/ConnectorSettingsView.h"
#include "app/ConnectorViewStyle.h"
#include "companion/ConnectorQuibPanel.h"
#include "localization/TitleBarRoom.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"
#include "localization/UILanguageEnvironment.h"
#include "localization/UILanguagePicker.h"
#include "localization/UILocalized.h"
#include "localization/UILocalizedText.h"
#include "platform/defaults/NotificationCenter.h"
#include "platform/defaults/UserDefaults.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

// A shipped text and its English, from runtime/ui-copy-en.json beside this test program.
const QString kSource = QStringLiteral("自动下载更新");
const QString kEnglish = QStringLiteral("Automatically download updates");

class LocalizedViews : public ::testing::Test {
protected:
    // Widgets cannot be created before the application object exists, so this precedes each test
    // body.
    void SetUp() override { test::ensureWidgetApplication(); }

    test::TempDir m_folder;
    // Initialized from m_folder, which therefore has to be declared first.
    UserDefaults m_defaults{m_folder.file("defaults.json")};
    std::vector<std::string> m_preferred{"zh-Hans-CN"};
    // The first lambda reads m_preferred at each call, so a test can change the system languages
    // after the environment was built. The region stays "CN".
    UILanguageEnvironment::System system() {
        return {[this] { return m_preferred; }, [] { return std::optional<std::string>("CN"); }};
    }
};

TEST_F(LocalizedViews, textOutsideAnEnvironmentFollowsItsOwnLocale) {
    // The stored choice is the opposite of the first locale set below, so a text that consulted it
    // would show Chinese and fail.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    UILocalizedText text(kSource);
    text.setLocale(QLocale("en_GB"));
    EXPECT_EQ(text.text(), kEnglish);  // not the stored choice
    text.setLocale(QLocale("zh_CN"));
    EXPECT_EQ(text.text(), kSource);
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

TEST_F(LocalizedViews, severalSourcesJoinWithABlankOnlyInEnglish) {
    UILocalizedText text;
    // The sources are set once, so each setLocale below has to look them up and join them anew.
    text.setSources({QStringLiteral("自动下载更新"), QStringLiteral("语言")});
    text.setLocale(QLocale("zh_CN"));
    EXPECT_EQ(text.text(), QStringLiteral("自动下载更新语言"));
    text.setLocale(QLocale("en_US"));
    EXPECT_EQ(text.text(), QStringLiteral("Automatically download updates Language"));
}

TEST_F(LocalizedViews, environmentRedrawsTheWindowWhenTheChoiceChanges) {
    QWidget window;
    auto* text = new UILocalizedText(kSource, &window);
    m_defaults.set(UILanguageChoice::kPreferenceKey, "en");
    // Label and choice exist before the environment, so its constructor has to apply the locale to
    // children already in the window.
    UILanguageEnvironment environment(&window, m_defaults, system());
    // The choice "en" names no region, so the system's is added: "en" and "CN" give "en_CN". The
    // choice "zh-Hans" below stays as it is.
    EXPECT_EQ(environment.locale().identifier, "en_CN");
    EXPECT_EQ(text->text(), kEnglish);

    // No events are processed between this write and the checks, so the redraw has to happen
    // within set().
    m_defaults.set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    EXPECT_EQ(environment.locale().identifier, "zh-Hans");
    EXPECT_EQ(text->text(), kSource);

    // A label added later takes the window's locale too.
    auto* later = new UILocalizedText(kSource, &window);
    m_defaults.set(UILanguageChoice::kPreferenceKey, "en");
    EXPECT_EQ(later->text(), kEnglish);
}

TEST_F(LocalizedViews, systemChoiceFollowsTheFirstPreferredLanguageOnLocaleChange) {
    QWidget window;
    auto* text = new UILocalizedText(kSource, &window);
    m_defaults.set(UILanguageChoice::kPreferenceKey, "system");
    // A Traditional Chinese system gets the Chinese source text, not English.
    m_preferred = {"zh-Hant-TW"};
    UILanguageEnvironment environment(&window, m_defaults, system());
    EXPECT_EQ(text->text(), kSource);

    // Changing this plain vector notifies nobody; the environment reads it again when the event
    // below arrives. The first entry decides, so "en-US" wins over "zh-Hans".
    m_preferred = {"en-US", "zh-Hans"};
    QEvent change(QEvent::LocaleChange);
    // sendEvent delivers before it returns, so the results can be checked at once. The event goes
    // to the application object, not to the window.
    QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
    EXPECT_EQ(environment.systemGeneration(), 1);
    EXPECT_EQ(text->text(), kEnglish);

    m_preferred = {"zh-Hans"};
    // The direct call has the same effect as the event: the preferred languages are read again.
    environment.systemLocaleChanged();
    EXPECT_EQ(text->text(), kSource);
}

TEST_F(LocalizedViews, pickerStoresTheChoiceAndAnnouncesOnlyRealChangesWhileShown) {
    QWidget window;
    auto* picker = new UILanguagePicker(m_defaults, &window);
    QStringList posted;
    // The notification center is shared by the whole process; with window as the context object,
    // the connection ends when the window does.
    QObject::connect(&NotificationCenter::defaultCenter(), &NotificationCenter::posted, &window,
                     [&](const QString& name) { posted << name; });
    QComboBox* combo = window.findChild<QComboBox*>("settings.language");
    ASSERT_EQ(combo, picker->comboBox());
    ASSERT_EQ(combo->count(), 3);
    EXPECT_EQ(combo->itemText(1), QStringLiteral("简体中文"));
    EXPECT_EQ(combo->itemText(2), QStringLiteral("English"));
    EXPECT_EQ(combo->currentIndex(), 0);  // no stored value means "system"

    // Not shown: the stored value follows, nothing is announced.
    m_defaults.set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    EXPECT_EQ(combo->currentIndex(), 1);
    EXPECT_TRUE(posted.isEmpty());

    window.show();
    combo->setCurrentIndex(2);
    // QComboBox emits activated for a user's selection and not for setCurrentIndex, so the test
    // emits it by hand to imitate one.
    emit combo->activated(2);
    EXPECT_EQ(m_defaults.string(UILanguageChoice::kPreferenceKey), "en");
    EXPECT_EQ(posted, QStringList{UILanguageChoice::kChanged});

    // Neither picking the current entry again nor storing the same value counts as a change, so
    // the tally stays at one.
    emit combo->activated(2);  // the same value again
    m_defaults.set(UILanguageChoice::kPreferenceKey, "en");
    EXPECT_EQ(posted.size(), 1);

    // An unknown value matches no entry, so the index becomes -1, Qt's mark for no selection. It
    // still differs from "en", which makes it the second announcement.
    m_defaults.set(UILanguageChoice::kPreferenceKey, "klingon");
    EXPECT_EQ(combo->currentIndex(), -1);
    EXPECT_EQ(posted.size(), 2);
}

TEST_F(LocalizedViews, widgetTitlesFollowTheStoredChoiceThroughTheTranslator) {
    UICatalogTranslator* translator = UICatalogTranslator::install();
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    EXPECT_EQ(UICatalogTranslator::key("自动下载更新"), kEnglish);
    // A key missing from the table comes back unchanged, so an untranslated text stays readable.
    EXPECT_EQ(UICatalogTranslator::key("不在表中"), QStringLiteral("不在表中"));
    EXPECT_EQ(UILocalized(kSource), kEnglish);

    UILanguagePicker picker;  // on the standard defaults
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    QCoreApplication::processEvents();  // LanguageChange is posted
    EXPECT_EQ(UICatalogTranslator::key("自动下载更新"), kSource);
    EXPECT_EQ(UILocalized(kSource), kSource);

    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    QCoreApplication::processEvents();
    EXPECT_EQ(picker.comboBox()->itemText(0), QStringLiteral("Follow System"));
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
    // Qt does not take ownership of an installed translator, so the test removes and frees it.
    // Left installed, it would go on translating texts in later tests.
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

// Window lists and assistive tools read the floating companion's title: it follows the language.
TEST_F(LocalizedViews, theFloatingPanelsTitleFollowsTheStoredChoice) {
    UICatalogTranslator* translator = UICatalogTranslator::install();
    // Pins the first title to English whatever language the machine uses; the panel is built under
    // this choice.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    ConnectorQuibPanel panel;
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("QUIB on the Desktop"));
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    QCoreApplication::processEvents();  // LanguageChange is posted
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("QUIB 桌面悬浮"));
    // Going back to English shows that the title is looked up from its source each time, not from
    // the text last shown.
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    QCoreApplication::processEvents();
    EXPECT_EQ(panel.windowTitle(), QStringLiteral("QUIB on the Desktop"));
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

// Window lists and the task bar tell Settings from the main window by its own title.
TEST_F(LocalizedViews, theSettingsWindowHasItsOwnTitleInTheStoredChoice) {
    UICatalogTranslator* translator = UICatalogTranslator::install();
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    ConnectorSettingsView settings(nullptr);
    EXPECT_EQ(settings.windowTitle(), QStringLiteral("Settings"));
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "zh-Hans");
    QCoreApplication::processEvents();  // LanguageChange is posted
    EXPECT_EQ(settings.windowTitle(), QStringLiteral("设置"));
    UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, "en");
    QCoreApplication::processEvents();
    EXPECT_EQ(settings.windowTitle(), QStringLiteral("Settings"));
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

// An alert keeps room for its title in the frame's title bar, and its text keeps its own room
// where that is wider than the title: neither is cut.
TEST_F(LocalizedViews, anAlertLeavesRoomForItsTitleAndForALongerText) {
    QFont titleBar = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    // Bold text usually runs wider, so the room demanded below also suits a frame that draws its
    // titles bold.
    titleBar.setBold(true);
    const QFontMetrics title(titleBar);
    // In the first case title and text are the same words; in the second the title is empty and
    // the text is the long part.
    for (const auto& [windowTitle, text] : std::vector<std::pair<QString, QString>>{
             {QStringLiteral("Force End These Processes Using the Port?"),
              QStringLiteral("Force End These Processes Using the Port?")},
             {QString(), QStringLiteral("No system settings program is available to open.")}}) {
        SCOPED_TRACE(text.toStdString());
        QMessageBox alert(QMessageBox::Warning, windowTitle, text, QMessageBox::Ok);
        // Called before show(), so the room is reserved by the time the alert is laid out.
        TitleBarRoom::keep(&alert);
        alert.show();
        // This is the object name Qt itself gives to the label holding a message box's text.
        auto* label = alert.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        ASSERT_TRUE(label);
        // Qt shows the application's display name for a window without a title, so that is the
        // text to measure.
        const QString shown = windowTitle.isEmpty() ? QGuiApplication::applicationDisplayName() : windowTitle;
        // The size may settle only after show(), hence the wait. With a title 300 pixels wide and
        // a font height of 20, the alert must be at least 300 + 5 * 20 = 400 wide.
        EXPECT_TRUE(test::waitFor([&] {
            return alert.width() >= title.horizontalAdvance(shown) + 5 * title.height() &&
                   label->width() >= label->fontMetrics().horizontalAdvance(text);
        })) << alert.width()
            << " " << label->width();
    }
}

TEST_F(LocalizedViews, theSettingsLanguagePickerShowsADrawnGlobe) {
    ConnectorSettingsView settings(nullptr);
    auto* globe = settings.findChild<QLabel*>("settings.languageSymbol");
    ASSERT_TRUE(globe);
    const QImage image = globe->pixmap().toImage();
    ASSERT_FALSE(image.isNull());
    int inked = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Each comparison adds 0 or 1. The threshold of 64 out of 255 leaves out faint pixels at
        // smoothed edges.
        for (int x = 0; x < image.width(); ++x) inked += qAlpha(image.pixel(x, y)) > 64;
    }
    // Outline, meridians and parallels: far more than the dot drawn for an unknown symbol.
    EXPECT_GT(inked, image.width() * image.height() / 8);
    const QImage unknown = ConnectorViewStyle::symbol("no.such.symbol").pixmap(16, 16).toImage();
    EXPECT_NE(image, unknown);
}

}  // namespace
}  // namespace vessik
