#include <string>
#include <vector>

#include <QAction>
#include <QMenu>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

#include "FloatingFixture.h"
#include "companion/ConnectorQuibCard.h"
#include "companion/ConnectorQuibFloatingView.h"
#include "companion/model/QuibModelFixture.h"
#include "companion/model/QuibScriptedRuntime.h"

namespace vessik::test {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Widgets need the widget application before the model fixture would make a plain one.
struct WidgetApplicationFirst {
    WidgetApplicationFirst() { ensureFloatingApplication(); }
};

// The card and the floating menu over a model whose runtime records what it is sent. The guide
// is shown so the menu's view builds no pet page.
class QuibCareButtons : private WidgetApplicationFirst, public QuibModelTest {
protected:
    QuibCareButtons() {
        setHandler(runtime.handler());
        configured();
        model->setGuide(true);
        grantLease();
    }
    ~QuibCareButtons() override {
        runtime.release();
        stopRuntime();
    }
    void grantLease() {
        model->setLease(Json{{"endpointId", "qep_lease"}, {"epoch", 1}, {"validForMs", 10'000}},
                        clock->monotonic() + std::chrono::hours(1));
    }
    std::vector<std::string> kinds() const {
        std::vector<std::string> sent;
        for (const auto& operation : runtime.operations()) sent.push_back(operation["kind"]);
        return sent;
    }
    // The menu's action with this object name, or null.
    QAction* menuAction(ConnectorQuibFloatingView& view, const std::string& name) {
        view.rebuildMenu();
        for (QAction* action : view.menu()->actions())
            if (action->objectName().toStdString() == name) return action;
        return nullptr;
    }

    QuibScriptedRuntime runtime;
    QWidget window;
};

TEST_F(QuibCareButtons, TheMenuOffersTheCareThatFitsTheStage) {
    struct Case {
        const char* name;
        Json state;
        std::vector<std::string> buttons;
    };
    const std::vector<std::string> adult{"connector.quibCare.feed", "connector.quibCare.craftMedicine",
                                         "connector.quibCare.medicine"};
    ConnectorQuibFloatingView view(model.get(), nullptr, QUuid::createUuid(), &window);
    for (const auto& k :
         std::vector<Case>{{"egg with 2 honey", {{"stage", "egg"}, {"honey", 2}}, {"connector.quibCare.hatch"}},
                           {"egg with 1 honey", {{"stage", "egg"}, {"honey", 1}}, {}},
                           {"adult", {{"stage", "quib"}, {"honey", 0}}, adult},
                           {"no stage", {{"honey", 5}}, {}}}) {
        SCOPED_TRACE(k.name);
        model->publishCompanion("quib_1", k.state);
        model->setLifeCounters(k.state.value("honey", 0), 0);
        view.rebuildMenu();
        std::vector<std::string> care;
        for (QAction* action : view.menu()->actions())
            if (action->objectName().startsWith("connector.quibCare."))
                care.push_back(action->objectName().toStdString());
        EXPECT_EQ(care, k.buttons);
    }
    model->publishCompanion(std::nullopt, Json{{"stage", "quib"}});
    view.rebuildMenu();
    EXPECT_EQ(menuAction(view, "connector.quibCare.feed"), nullptr) << "no care without a companion";
}

TEST_F(QuibCareButtons, EachCareButtonPostsItsLifeEvent) {
    // Each press from a fresh menu; the view goes before the poll that follows the operation,
    // so no pet page is built here.
    auto press = [&](const std::string& name) {
        ConnectorQuibFloatingView view(model.get(), nullptr, QUuid::createUuid(), &window);
        QAction* action = menuAction(view, name);
        if (!action) return false;
        action->trigger();
        return true;
    };
    model->publishCompanion("quib_1", Json{{"stage", "egg"}});
    model->setLifeCounters(3, 0);
    ASSERT_TRUE(press("connector.quibCare.hatch"));
    ASSERT_TRUE(spinUntil([&] { return kinds().size() == 1 && !model->busy() && !model->pending(); }));
    EXPECT_EQ(runtime.operations().back()["data"], Json({{"event", {{"kind", "hatch"}}}}));

    for (const char* kind : {"feed", "craftMedicine", "medicine"}) {
        SCOPED_TRACE(kind);
        // The poll after each operation finds no verifiable life here and drops the lease.
        model->setGuide(true);
        model->publishCompanion("quib_1", Json{{"stage", "quib"}});
        grantLease();
        const auto before = kinds().size();
        ASSERT_TRUE(press(std::string("connector.quibCare.") + kind));
        ASSERT_TRUE(spinUntil([&] { return kinds().size() == before + 1 && !model->busy() && !model->pending(); }));
        EXPECT_EQ(runtime.operations().back()["kind"], "life");
        EXPECT_EQ(runtime.operations().back()["data"], Json({{"event", {{"kind", kind}}}}));
    }
}

TEST_F(QuibCareButtons, TheCardsCancelButtonCancelsARunningHandoffOnly) {
    auto* card = new ConnectorQuibCard(model.get(), nullptr, &window);
    window.show();
    model->setTransferring(true);
    ASSERT_TRUE(card->cancelButton()->isVisible());
    ASSERT_TRUE(card->cancelButton()->isEnabled());
    card->cancelButton()->click();
    ASSERT_TRUE(spinUntil([&] { return kinds().size() == 1 && !model->busy(); }));
    EXPECT_EQ(kinds(), std::vector<std::string>({"residenceCancel"}));

    // Once the handoff is over the model sends nothing, whatever the button.
    model->setTransferring(false);
    card->cancelButton()->click();
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(kinds().size(), 1U);
}

}  // namespace
}  // namespace vessik::test
