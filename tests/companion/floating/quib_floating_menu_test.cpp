#include <QAccessible>
#include <QApplication>
#include <QToolButton>

#include <gtest/gtest.h>

#include "FloatingFixture.h"
#include "companion/ConnectorQuibFloatingView.h"
#include "localization/UICatalogTranslator.h"
#include "localization/UILanguageChoice.h"

namespace vessik {
namespace {

using test::FloatingRig;

// What a screen reader hears for a widget: the name its accessibility interface reports.
QString spokenName(QWidget* widget) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
    return accessible ? accessible->text(QAccessible::Name) : QString();
}

// The floating panel's menu button shows only a symbol; assistive tools name it, and the pet,
// in the chosen language, and follow a switch of the language while the panel is up.
TEST(QuibFloatingMenu, TheSymbolButtonAndThePetAreNamedInTheChosenLanguage) {
    test::ensureFloatingApplication();
    static UICatalogTranslator* translator = UICatalogTranslator::install();
    (void)translator;
    struct Case {
        const char* language;
        QString button, pet, help;
    };
    const std::vector<Case> cases{
        {"zh-Hans", "更多", "你的桌面 QUIB", "直接拖动 QUIB 换位置；原地按住保留互动"},
        {"en", "More", "Your desktop QUIB", "Drag QUIB to move it; press and hold in place to interact"},
    };
    for (std::size_t start = 0; start < cases.size(); ++start) {
        const Case& first = cases[start];
        const Case& other = cases[1 - start];
        SCOPED_TRACE(first.language);
        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, first.language);
        FloatingRig rig;
        ASSERT_TRUE(rig.shown());
        auto* view = rig.controller->panel()->findChild<ConnectorQuibFloatingView*>();
        ASSERT_TRUE(view && view->pet());
        QToolButton* button = view->menuButton();
        EXPECT_TRUE(button->text().isEmpty()) << "a symbol alone: the name has to come from elsewhere";
        EXPECT_EQ(spokenName(button), first.button);
        EXPECT_EQ(spokenName(view->pet()), first.pet);
        EXPECT_EQ(view->pet()->toolTip(), first.help);

        UserDefaults::standard().set(UILanguageChoice::kPreferenceKey, other.language);
        ASSERT_TRUE(test::spinUntil([&] { return spokenName(button) == other.button; }, std::chrono::seconds(5)))
            << spokenName(button).toStdString();
        EXPECT_EQ(spokenName(view->pet()), other.pet);
        EXPECT_EQ(view->pet()->toolTip(), other.help);
    }
    UserDefaults::standard().remove(UILanguageChoice::kPreferenceKey);
}

}  // namespace
}  // namespace vessik
