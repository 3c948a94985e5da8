/*
 * Checks how a press on the companion turns into a drag of its window. The tests feed pointer
 * events by hand and decide when, and with what, the page's hit question is answered. Events are
 * passed on to the page until the answer is yes and the pointer has gone six points; from then on
 * drag events are swallowed and move the window. Results are read from the recorded moves, scripts
 * and interaction flags, so each case is a particular order of press, answer and drag.
 */
#include <cmath>
#include <ostream>
#include <vector>

#include "PetBridgeFixture.h"

namespace vessik::test {
namespace {

using Kind = QuibPointerEvent::Kind;
const std::string kDragOn = "window.vessik3D?.setDesktopDragging(true);";
const std::string kDragOff = "window.vessik3D?.setDesktopDragging(false);";

// The personal companion shown in a 240 x 260 window at (100, 100), pressed at (300, 300).
class PetPointer : public PetBridge {
protected:
    PetPointer() {
        showPersonal();
        coordinator->update();
    }
    QuibPetPointer& pointer() { return page->pointer(); }
    // The last field is the position inside the view. A press without it counts as outside and
    // opens nothing, while drags and releases work with none.
    bool press(QPointF at = {300, 300}) { return pointer().handlePointer({Kind::leftDown, at, true, QPointF(20, 30)}); }
    bool dragTo(QPointF at, bool inViewWindow = true) {
        return pointer().handlePointer({Kind::leftDragged, at, inViewWindow, std::nullopt});
    }
    bool release(QPointF at = {300, 300}) { return pointer().handlePointer({Kind::leftUp, at, true, std::nullopt}); }
};

struct Travel {
    double dx;
    double dy;
    bool moves;
};

// GoogleTest finds this through argument-dependent lookup, so a failing parameter is printed
// readably instead of as raw bytes.
void PrintTo(const Travel& travel, std::ostream* out) {
    *out << "(" << travel.dx << ", " << travel.dy << ")" << (travel.moves ? " moves" : " stays");
}

// PetPointer is already a fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class DragThreshold : public PetPointer, public ::testing::WithParamInterface<Travel> {};

TEST_P(DragThreshold, theWindowMovesOnlyFromSixPoints) {
    const auto [dx, dy, moves] = GetParam();
    EXPECT_TRUE(press());
    page->answer(true);
    const bool passed = dragTo({300 + dx, 300 + dy});
    EXPECT_EQ(passed, !moves) << "drag events are swallowed exactly while the window moves";
    EXPECT_EQ(page->moves.size(), moves ? 1u : 0u);
    EXPECT_EQ(dragStarts, moves ? 1 : 0);
    EXPECT_EQ(page->count(kDragOn), moves ? 1u : 0u);
    if (moves) {
        // The window starts at (100, 100), so a travel of (200, -80) must put it at (300, 20).
        EXPECT_EQ(page->moves[0], QPointF(100 + dx, 100 + dy));
    }
    EXPECT_TRUE(release());
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
    // Sent once at the end of the press, even when no drag had begun.
    EXPECT_EQ(page->count(kDragOff), 1u);
}

// The limit is the straight-line distance and includes six itself: (4.2, 4.2) is about 5.94 away
// and stays, (4.25, 4.25) is about 6.01 and moves.
INSTANTIATE_TEST_SUITE_P(Distances, DragThreshold,
                         ::testing::Values(Travel{5.9, 0, false}, Travel{0, -5.9, false}, Travel{4.2, 4.2, false},
                                           Travel{6, 0, true}, Travel{0, 6, true}, Travel{-6, 0, true},
                                           Travel{4.25, 4.25, true}, Travel{200, -80, true}));

TEST_F(PetPointer, aDragStartsOnceAndFollowsThePointerAfterwards) {
    press();
    page->answer(true);
    EXPECT_TRUE(dragTo({303, 300}));
    EXPECT_FALSE(dragTo({306, 300}));
    EXPECT_FALSE(dragTo({320, 310}));
    EXPECT_FALSE(dragTo({301, 301}));  // back inside six points: still moving
    EXPECT_EQ(dragStarts, 1);
    EXPECT_EQ(page->count(kDragOn), 1u);
    EXPECT_EQ(page->moves, (std::vector<QPointF>{{106, 100}, {120, 110}, {101, 101}}));
}

TEST_F(PetPointer, aPressOnATransparentPartNeverMovesTheWindow) {
    press();
    page->answer(false);
    EXPECT_FALSE(pointer().drag());
    EXPECT_TRUE(dragTo({400, 400}));
    EXPECT_TRUE(page->moves.empty());
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
    EXPECT_EQ(page->count(kDragOff), 1u);
}

TEST_F(PetPointer, aFailedHitTestEndsThePress) {
    press();
    page->answer(QVariant());
    EXPECT_FALSE(pointer().drag());
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
}

// The last pointer position is kept while the question is open, so a yes applies it without
// waiting for another drag event.
TEST_F(PetPointer, aLateHitAnswerMovesTheWindowAtOnce) {
    press();
    EXPECT_TRUE(dragTo({310, 300}));  // no answer yet: the page sees it
    EXPECT_TRUE(page->moves.empty());
    page->answer(true);
    EXPECT_EQ(page->moves, (std::vector<QPointF>{{110, 100}}));
    EXPECT_EQ(dragStarts, 1);
}

TEST_F(PetPointer, anAnswerForAnEarlierPressIsIgnored) {
    press();
    release();
    press();
    dragTo({320, 300});
    page->answer(true);  // the first press's question
    EXPECT_TRUE(page->moves.empty());
    // Had the first press's answer been taken for the second, the pointer, 20 points away, would
    // already have moved the window.
    EXPECT_FALSE(pointer().drag()->hit);
    page->answer(true);
    EXPECT_EQ(page->moves.size(), 1u);
}

TEST_F(PetPointer, aNewPressClosesAnOpenOne) {
    press();
    press();
    // The false in the middle is the first press being closed, which keeps the pairs balanced
    // although no release came.
    EXPECT_EQ(interactions, (std::vector<bool>{true, false, true}));
}

TEST_F(PetPointer, eventsOutsideTheViewPassAndChangeNothing) {
    EXPECT_TRUE(pointer().handlePointer({Kind::leftDown, {5, 5}, true, std::nullopt}));
    EXPECT_TRUE(pointer().handlePointer({Kind::leftDown, {5, 5}, false, QPointF(1, 1)}));
    EXPECT_TRUE(dragTo({50, 50}));
    EXPECT_TRUE(release());
    EXPECT_TRUE(interactions.empty());
    EXPECT_TRUE(page->scripts.empty());
}

TEST_F(PetPointer, aDragInAnotherWindowEndsThePress) {
    press();
    page->answer(true);
    EXPECT_TRUE(dragTo({400, 400}, false));
    EXPECT_FALSE(pointer().drag());
    EXPECT_TRUE(page->moves.empty());
}

TEST_F(PetPointer, losingThePermissionEndsThePressAtTheNextEvent) {
    const std::vector<std::pair<const char*, std::function<void(PetPointer&)>>> cases = {
        {"display right lost", [](PetPointer& bridge) { bridge.model->setLease(std::nullopt, std::nullopt); }},
        {"window hidden", [](PetPointer& bridge) { bridge.page->windowShown = false; }},
        {"view hidden", [](PetPointer& bridge) { bridge.page->hidden = true; }},
    };
    // Set up anew each time, because the case before took away the lease, the window or the view.
    for (const auto& [name, lose] : cases) {
        showPersonal();
        coordinator->update();
        interactions.clear();
        press();
        page->answer(true);
        lose(*this);
        EXPECT_TRUE(dragTo({400, 400})) << name;
        EXPECT_TRUE(page->moves.empty()) << name;
        EXPECT_EQ(interactions, (std::vector<bool>{true, false})) << name;
    }
}

TEST_F(PetPointer, theCentreKeepsItsOffsetWhenTheWindowShrinksAtDragStart) {
    // The centre (240, 260) lies (-60, -40) from the press. With the pointer at (310, 300) it
    // belongs at (250, 260), and half the new size off that gives the origin (130, 130).
    page->frame = QRectF(0, 0, 480, 520);
    model->onDesktopDragStart = [this] { page->frame = QRectF(page->frame.topLeft(), QSizeF(240, 260)); };
    press();
    page->answer(true);
    dragTo({310, 300});
    // Centre at the press (240, 260), moved by (10, 0), for a 240 x 260 window.
    EXPECT_EQ(page->moves, (std::vector<QPointF>{{130, 130}}));
}

TEST_F(PetPointer, aDragStartThatEndsThePressDoesNotMoveTheWindow) {
    // The callback runs in the middle of starting the drag, so the press has to be looked at again
    // after it, before anything moves.
    model->onDesktopDragStart = [this] { model->hide(); };
    press();
    page->answer(true);
    EXPECT_TRUE(dragTo({320, 300}));
    EXPECT_TRUE(page->moves.empty());
    EXPECT_EQ(interactions, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace vessik::test
