/*
 * Drives QuibDesktopScreenMotion with the page's JSON messages against an in-memory panel, without
 * a window or a browser. Episode joins the motion to a fake panel, a one-screen layout and a
 * permission flag, and records what the motion sends back through its callbacks. Tests send a
 * begin and then frame, complete or cancel, and compare the panel's frame with the motion's state.
 * Panel coordinates grow downward, while the page's y grows upward from the bottom of the usable
 * area, so expected values are converted between the two.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "companion/QuibDesktopScreenMotion.h"

namespace vessik {
namespace {

using Json = json::Json;

constexpr const char* kId = "0d4c7a52-5a8e-4f55-9a51-0f3f0fd2b1a7";
constexpr const char* kOtherId = "8a1e5d3c-2b4f-4c6d-8e9f-0a1b2c3d4e5f";

// Keeps the last frame it was given and logs the display flag of each setFrame call, so a test can
// tell a change of frame from a request to draw at once. Clearing alive or shown imitates a
// destroyed or a hidden panel.
class FakePanel : public QuibMotionPanel {
public:
    bool exists() const override { return alive; }
    bool isVisible() const override { return shown; }
    QRectF frame() const override { return current; }
    void setFrame(const QRectF& frame, bool display) override {
        current = frame;
        displays.push_back(display);
    }
    bool alive = true;
    bool shown = true;
    QRectF current;
    std::vector<bool> displays;
};

// One screen whose usable area starts below a 30-pixel top bar; the panel rests near its
// bottom-right corner.
struct Episode {
    explicit Episode(QRectF usable = {0, 30, 1440, 875}) : area(usable) {
        // QRectF's right and bottom are exact sums, so the default area gives 1440 - 264 = 1176
        // and 905 - 300 = 605: the 240 by 260 panel rests 24 pixels from the right edge and 40
        // from the bottom.
        panel->current = QRectF(area.right() - 264, area.bottom() - 300, 240, 260);
        // The lambdas hold this and read area and allowed when called, so a test may change either
        // after construction. For the same reason an Episode must stay where it was built: a copy
        // or move would leave them pointing at the old one.
        motion = std::make_unique<QuibDesktopScreenMotion>(
            panel, [this] { return QuibScreenLayout{{this->area}, this->area}; }, [this] { return allowed; },
            [this](const Json& config) { configs.push_back(config); },
            [this](const QSizeF& size) { sizes.push_back(size); });
    }
    void send(Json message) { motion->receive(message); }
    void begin(const char* id = kId) { send({{"id", id}, {"phase", "begin"}}); }
    // Sets id and phase last, so they replace any values the caller put in fields.
    void frame(Json fields, const char* id = kId) {
        fields["id"] = id;
        fields["phase"] = "frame";
        send(fields);
    }

    QRectF area;
    std::shared_ptr<FakePanel> panel = std::make_shared<FakePanel>();
    bool allowed = true;
    std::vector<Json> configs;
    std::vector<QSizeF> sizes;
    // Declared last so that it is destroyed first, while the vectors and flags its callbacks use
    // still exist.
    std::unique_ptr<QuibDesktopScreenMotion> motion;
};

TEST(QuibScreenMotion, BeginGrowsThePanelAroundItsCentreAndTellsThePageItsScreen) {
    struct Case {
        QRectF area;
        QSizeF grown;
    };
    // The large area allows the full 480 by 520. The 600 by 500 area gives 432 by 400, which is
    // 72% of its width and 80% of its height.
    for (const auto& c : std::vector<Case>{{{0, 30, 1440, 875}, {480, 520}}, {{100, 0, 600, 500}, {432, 400}}}) {
        SCOPED_TRACE(c.area.width());
        Episode e(c.area);
        e.panel->current = QRectF(c.area.left() + 100, c.area.top() + 100, 240, 260);
        QPointF centre = e.panel->current.center();
        e.begin();
        ASSERT_TRUE(e.motion->active());
        EXPECT_EQ(e.panel->current.size(), c.grown);
        EXPECT_EQ(e.panel->current.center(), centre);
        ASSERT_EQ(e.sizes.size(), 1u);
        EXPECT_EQ(e.sizes[0], c.grown);
        ASSERT_EQ(e.configs.size(), 1u);
        const Json& config = e.configs[0];
        EXPECT_EQ(config.size(), 5u);
        EXPECT_EQ(config["id"], kId);
        EXPECT_EQ(config["width"].get<double>(), c.area.width());
        EXPECT_EQ(config["height"].get<double>(), c.area.height());
        // The centre is relative to the area: the panel starts 100 in from the left and is 240
        // wide, so 100 + 120 = 220 for both cases, although the second area itself begins at x
        // 100.
        EXPECT_EQ(config["centerX"].get<double>(), 220.0);
        // The page measures upward from the bottom edge of the usable area.
        EXPECT_EQ(config["centerY"].get<double>(), c.area.height() - 230.0);
    }
}

TEST(QuibScreenMotion, FramesMoveThePanelCentreClampedSoTheBalloonStaysOnScreen) {
    struct Case {
        const char* name;
        double x, y, radiusX, radiusY;
        QPointF centre;  // relative to the area's bottom-left corner, y upward
    };
    // The centre is held between the radius and the side less the radius: 1440 - 50 = 1390 at the
    // right, 875 - 40 = 835 at the top. Only the balloon is kept on screen; with its centre at x
    // 50 the 480 wide panel reaches 190 pixels past the left edge.
    const std::vector<Case> cases{
        {"inside", 300, 200, 50, 40, {300, 200}},      {"left edge", 0, 200, 50, 40, {50, 200}},
        {"bottom edge", 300, -500, 50, 40, {300, 40}}, {"right edge", 5000, 200, 50, 40, {1390, 200}},
        {"top edge", 300, 5000, 50, 40, {300, 835}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Episode e;
        e.begin();
        e.frame({{"sequence", 0}, {"x", c.x}, {"y", c.y}, {"radiusX", c.radiusX}, {"radiusY", c.radiusY}});
        // Turns the page's upward y into the panel's downward one: the area's bottom is 905, so a
        // height of 200 becomes y 705.
        QPointF expected{e.area.left() + c.centre.x(), e.area.bottom() - c.centre.y()};
        EXPECT_EQ(e.panel->current.center(), expected);
        EXPECT_EQ(e.panel->current.size(), QSizeF(480, 520));
        EXPECT_EQ(e.motion->sequence(), 0);
    }
}

TEST(QuibScreenMotion, MalformedStaleOrOutOfRangeFramesAreDropped) {
    const Json good{{"sequence", 5}, {"x", 300}, {"y", 200}, {"radiusX", 50}, {"radiusY", 40}};
    struct Case {
        const char* name;
        const char* key;
        Json value;
    };
    // Each case spoils one field of an otherwise acceptable frame; a null value means the key is
    // removed. The radius limits are exclusive: 1440 / 2 = 720 and 875 / 2 = 437.5 are already
    // refused.
    const std::vector<Case> cases{
        {"same sequence", "sequence", 3},
        {"lower sequence", "sequence", 2},
        {"fractional sequence", "sequence", 4.5},
        {"text sequence", "sequence", "4"},
        {"missing x", "x", nullptr},
        {"text y", "y", "200"},
        {"zero radius", "radiusX", 0},
        {"negative radius", "radiusY", -1},
        {"radiusX half the width", "radiusX", 720},
        {"radiusY half the height", "radiusY", 437.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Episode e;
        e.begin();
        // An accepted frame sets the last sequence to 3 and puts the panel far from where the good
        // frame would, so a wrongly accepted one shows up as a move.
        e.frame({{"sequence", 3}, {"x", 10}, {"y", 10}, {"radiusX", 5}, {"radiusY", 5}});
        QRectF before = e.panel->current;
        Json bad = good;
        // 4 is newer than 3, so in the cases that spoil another field the sequence cannot be the
        // reason for the drop.
        bad["sequence"] = 4;
        if (c.value.is_null()) bad.erase(c.key);
        else bad[c.key] = c.value;
        e.frame(bad);
        EXPECT_EQ(e.panel->current, before);
        EXPECT_EQ(e.motion->sequence(), 3);
    }
    Episode e;
    e.begin();
    e.frame({{"sequence", 0}, {"x", 300}, {"y", 200}, {"radiusX", 719.99}, {"radiusY", 437.49}});
    EXPECT_EQ(e.motion->sequence(), 0) << "just below half the area is accepted";
}

TEST(QuibScreenMotion, CompleteRestoresTheRestingSizeAroundTheCurrentCentre) {
    Episode e;
    e.begin();
    e.frame({{"sequence", 0}, {"x", 300}, {"y", 200}, {"radiusX", 50}, {"radiusY", 40}});
    QPointF centre = e.panel->current.center();
    e.send({{"id", kOtherId}, {"phase", "complete"}});
    EXPECT_TRUE(e.motion->active()) << "another episode's complete";
    e.send({{"id", kId}, {"phase", "complete"}});
    EXPECT_FALSE(e.motion->active());
    EXPECT_EQ(e.panel->current.size(), QSizeF(240, 260));
    EXPECT_EQ(e.panel->current.center(), centre);
    EXPECT_EQ(e.sizes.back(), QSizeF(240, 260));
    // The sequence goes back to -1, which lets the next episode start again at 0.
    EXPECT_EQ(e.motion->sequence(), -1);
}

TEST(QuibScreenMotion, SecondBeginIsIgnoredWhateverItsId) {
    Episode e;
    e.begin();
    e.begin(kOtherId);
    e.begin();
    EXPECT_EQ(*e.motion->id(), kId);
    // A single config shows that the later begins were not answered, not even the one repeating
    // the running id.
    EXPECT_EQ(e.configs.size(), 1u);
    EXPECT_EQ(e.panel->current.size(), QSizeF(480, 520));
}

TEST(QuibScreenMotion, MessagesWithoutAUuidOrPhaseAreIgnoredInEveryPhase) {
    for (const Json& id : {Json(""), Json("not-a-uuid"), Json(7), Json(nullptr)}) {
        SCOPED_TRACE(id.dump());
        Episode e;
        Json begin{{"phase", "begin"}};
        if (!id.is_null()) begin["id"] = id;
        e.send(begin);
        EXPECT_FALSE(e.motion->active());
    }
    Episode e;
    e.begin();
    e.send({{"id", kId}});
    e.send({{"id", kId}, {"phase", 1}});
    e.send({{"id", kId}, {"phase", "end"}});
    EXPECT_TRUE(e.motion->active());
}

TEST(QuibScreenMotion, HiddenOrForbiddenPanelIgnoresEveryMessageButCancelEndsTheEpisode) {
    Episode e;
    e.begin();
    e.panel->shown = false;
    e.send({{"id", kId}, {"phase", "complete"}});
    EXPECT_TRUE(e.motion->active());
    e.motion->cancel();
    EXPECT_FALSE(e.motion->active());
    EXPECT_EQ(e.panel->current.size(), QSizeF(240, 260));
    EXPECT_FALSE(e.panel->displays.back()) << "a hidden panel is not displayed at once";

    Episode forbidden;
    // Permission is withdrawn after construction, so this passes only if begin asks the callback
    // instead of a value saved earlier.
    forbidden.allowed = false;
    forbidden.begin();
    EXPECT_FALSE(forbidden.motion->active());
}

TEST(QuibScreenMotion, BeginOffEveryScreenUsesThePrimaryAndWithoutOneIsDropped) {
    Episode e;
    // This frame meets no screen, so the area has to come from the layout's second member, the
    // primary.
    e.panel->current = QRectF(5000, 5000, 240, 260);
    e.begin();
    ASSERT_TRUE(e.motion->active());
    EXPECT_EQ(e.motion->screen(), e.area);

    auto panel = std::make_shared<FakePanel>();
    panel->current = QRectF(5000, 5000, 240, 260);
    QuibDesktopScreenMotion none(
        panel, [] { return QuibScreenLayout{}; }, [] { return true; }, [](const Json&) {}, [](const QSizeF&) {});
    none.receive({{"id", kId}, {"phase", "begin"}});
    EXPECT_FALSE(none.active());
}

TEST(QuibScreenMotion, GonePanelEndsNothingAndMovesNothing) {
    Episode e;
    e.begin();
    e.panel->alive = false;
    e.motion->cancel();
    // With the panel reported gone, cancel cannot restore a frame and leaves the episode active.
    EXPECT_TRUE(e.motion->active());
    std::weak_ptr<FakePanel> weak = e.panel;
    // Drops the fixture's strong reference while the motion lives on. The calls below must cope
    // with an expired panel, and the last check shows that the motion does not keep it alive.
    e.panel.reset();
    e.motion->receive({{"id", kId}, {"phase", "complete"}});
    e.motion->cancel();
    EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vessik
