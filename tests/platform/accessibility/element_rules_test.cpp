// The pure rules the element reads share: what a name reads as, and when an element counts as
// shown, with the facts the toolkits give (GTK 4 gnome-clocks and gnome-characters, GTK 3
// pavucontrol and gtk3-demo).
#include <gtest/gtest.h>

#include "platform/accessibility/ElementRules.h"

namespace vessik::accessibility::rules {
namespace {

// A name that gives its label twice is expected to read as the second half, provided the first
// half matches it once its mnemonic underlines are undone. "Save __As Save _As" splits into "Save
// __As" and "Save _As"; a doubled underline stands for one written underline, so the halves agree
// and "Save _As" remains. "New _Tab" is not given twice, so its underline stays.
TEST(ElementRulesTest, aGtkFourNameReadsAsTheUserReadsIt) {
    const struct {
        const char* name;
        const char* read;
    } cases[] = {
        {"7 7", "7"},
        {"Start Start", "Start"},
        // The label given twice, first with its mnemonic's underline.
        {"_Add World Clock Add World Clock", "Add World Clock"},
        {"Add A_larm Add Alarm", "Add Alarm"},
        {"Save __As Save _As", "Save _As"},
        // Widget classes, GTK's own and GJS's, which no user reads.
        {"GtkMenuButton", ""},
        {"AdwGizmo", ""},
        {"Gjs_SidebarRow", ""},
        {"Gjs_CharactersView", ""},
        // Names as written.
        {"Add World Clock", "Add World Clock"},
        {"Lap", "Lap"},
        {"Calculator", "Calculator"},
        {"New _Tab", "New _Tab"},
        {"Gjs_", "Gjs_"},
        {"Gjs_ rocks", "Gjs_ rocks"},
        {"a b", "a b"},
        {" ", " "},
        {"", ""},
    };
    for (const auto& c : cases) {
        // The rows share one expectation, so the trace tells which name failed.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readableName(std::string(c.name), true), std::string(c.read));
    }
    // GTK 3 and Qt name an element as its label reads.
    EXPECT_EQ(readableName(std::string("Start Start"), false), std::string("Start Start"));
    EXPECT_EQ(readableName(std::string("Gjs_SidebarRow"), false), std::string("Gjs_SidebarRow"));
    // A missing name stays missing; it must not turn into the empty string that a widget class
    // name gives.
    EXPECT_EQ(readableName(std::nullopt, true), std::nullopt);
}

TEST(ElementRulesTest, anElementIsShownWhereTheUserSeesIt) {
    constexpr std::uint64_t showing = (1ULL << ATSPI_STATE_SHOWING) | (1ULL << ATSPI_STATE_VISIBLE);
    // This bit alone is enough for the window-relative rows; the other rows with a place of their
    // own need the showing bit too.
    constexpr std::uint64_t visible = 1ULL << ATSPI_STATE_VISIBLE;
    constexpr double kFar = -2147483648.0;
    // Spans x 1669 to 2171 and y 327 to 752. The control at y 760 therefore starts below it, while
    // the one at 1660, 320 reaches to 1704, 354 and overlaps its corner.
    const Rect window{1669, 327, 502, 425};
    const Rect relativeWindow{0, 0, 860, 680};
    const struct {
        const char* name;
        std::uint64_t states;
        bool windowRelative, component;
        std::optional<Rect> frame;
        // Three answers: hit, not hit, and unanswered. The frame at 367, 433 lies well inside the
        // 860 by 680 window, so only the hit test can hide those rows, and an unanswered one hides
        // them as well.
        std::optional<bool> hit;
        std::optional<Rect> area;
        bool shown;
    } cases[] = {
        {"a GTK 3 button in its window", showing, false, true, Rect{1682, 396, 44, 34}, {}, window, true},
        {"a GTK 3 control in a collapsed expander", showing, false, true, Rect{1669, 383, 1, 1}, {}, window, false},
        {"a GTK 3 row scrolled out of view", showing, false, true, Rect{kFar, kFar, 186, 21}, {}, window, false},
        {"a GTK 3 control below its window", showing, false, true, Rect{1682, 760, 44, 34}, {}, window, false},
        {"a GTK 3 control partly in its window", showing, false, true, Rect{1660, 320, 44, 34}, {}, window, true},
        {"a GTK 3 control whose window's place is unknown", showing, false, true, Rect{5, 5, 44, 34}, {}, {}, true},
        {"a GTK 3 control without its place", showing, false, true, {}, {}, window, false},
        {"a GTK 3 control not showing", visible, false, true, Rect{1682, 396, 44, 34}, {}, window, false},
        {"something without a place of its own", showing, false, false, {}, {}, window, true},
        {"a GTK 4 button on the page shown", visible, true, true, Rect{264, 383, 108, 24}, true, relativeWindow, true},
        {"a GTK 4 button on a page left", visible, true, true, Rect{367, 433, 126, 24}, false, relativeWindow, false},
        {"a GTK 4 button whose hit test is unanswered",
         visible,
         true,
         true,
         Rect{367, 433, 126, 24},
         {},
         relativeWindow,
         false},
        {"a GTK 4 page never shown", visible, true, true, Rect{0, 47, 0, 0}, {}, relativeWindow, false},
        {"a GTK 4 stack page object", visible, true, false, {}, {}, relativeWindow, true},
        {"a GTK 4 element not visible", 0, true, true, Rect{264, 383, 108, 24}, true, relativeWindow, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two flags are neighbours of the same type, so swapping them would still compile;
        // keep their order in step with the signature.
        EXPECT_EQ(shown(c.states, c.windowRelative, c.component, c.frame, c.hit, c.area), c.shown);
    }
}

}  // namespace
}  // namespace vessik::accessibility::rules
