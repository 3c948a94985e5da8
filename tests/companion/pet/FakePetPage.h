/*
 * Stands in for the web page a coordinator drives: scripts are logged in order, questions wait in
 * a queue, and visibility and window state are plain fields a test can set. A test lets the
 * coordinator act, calls answer() where a reply is due, then compares the log.
 */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "companion/QuibPetPage.h"

namespace vessik::test {

// A page that records every script and holds each answer until the test gives it.
class FakePetPage : public QuibPetPage {
public:
    void evaluate(const std::string& script, Answer answer) override {
        scripts.push_back(script);
        // A script sent without a callback is logged but opens no question.
        if (answer) pending.emplace_back(script, std::move(answer));
    }
    bool isHidden() const override { return hidden; }
    void setHidden(bool value) override { hidden = value; }
    bool windowVisible() const override { return windowShown; }
    QRectF windowFrame() const override { return frame; }
    void moveWindow(const QPointF& topLeft) override {
        frame.moveTopLeft(topLeft);
        moves.push_back(topLeft);
    }
    void orderOutPanel() override { ++orderedOut; }

    // Answers the oldest open question.
    void answer(const QVariant& value) {
        ASSERT_FALSE(pending.empty());
        // Taken off the queue before the callback runs, so a callback that evaluates another
        // script appends to a settled list.
        auto [script, reply] = std::move(pending.front());
        pending.erase(pending.begin());
        reply(value);
    }
    std::size_t count(const std::string& script) const {
        std::size_t n = 0;
        for (const auto& sent : scripts) n += sent == script ? 1 : 0;
        return n;
    }

    std::vector<std::string> scripts;
    std::vector<std::pair<std::string, Answer>> pending;
    std::vector<QPointF> moves;
    // Starts hidden, so a visible page proves that something showed it.
    bool hidden = true;
    bool windowShown = true;
    int orderedOut = 0;
    QRectF frame{100, 100, 240, 260};
};

}  // namespace vessik::test
