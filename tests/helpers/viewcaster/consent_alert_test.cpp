// viewcaster's alert offscreen: what its buttons show and which keys reach them.
#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include "helpers/viewcaster/ConsentAlert.h"

namespace vessik {
namespace {

void application() {
    static int argc = 1;
    static char name[] = "consent_alert_test";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance()) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    new QApplication(argc, argv);
}

// Button titles are our own words, and an "&" in them is a letter: shown once, never a shortcut.
TEST(ConsentAlert, anAmpersandInAButtonIsShownAndMakesNoShortcut) {
    application();
    ConsentAlert::Content content;
    content.message = "Remote Desktop System Permissions";
    content.buttons = {"Close", "Screen & System Audio Recording…", "R&D"};
    std::vector<std::pair<QString, QKeySequence>> seen;
    const auto answer = ConsentAlert::run(content, [&] {
        QTimer::singleShot(0, [&] {
            QPushButton* first = nullptr;
            for (QWidget* top : QApplication::topLevelWidgets()) {
                if (!top->isVisible()) continue;
                for (auto* button : top->findChildren<QPushButton*>()) {
                    seen.emplace_back(button->text(), button->shortcut());
                    if (!first) first = button;
                }
            }
            if (first) first->click();
        });
    });
    EXPECT_EQ(answer.button, 0);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(content.buttons[i]);
        EXPECT_TRUE(seen[i].second.isEmpty()) << seen[i].second.toString().toStdString();
        // Qt draws "&&" as one "&".
        EXPECT_EQ(seen[i].first.replace(QStringLiteral("&&"), QStringLiteral("&")).toStdString(), content.buttons[i]);
    }
}

}  // namespace
}  // namespace vessik
