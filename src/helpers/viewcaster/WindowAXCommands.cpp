/*
 * Carries a peer's command from decoded JSON to an accessibility call on one control of the shared
 * window. The entry point checks the form, the live window and the sequence number, then lists
 * controls or hands over to a two-step action. The first step checks the control, asks the local
 * user and stores the result in m_prepared; the second, a commit with the same number, takes it
 * out and performs it. Every rejected check calls fail(), which does not return, so the code after
 * a check can rely on it having passed.
 */
#include <QApplication>

#include <cmath>

#include "common/Unicode.h"
#include "helpers/viewcaster/ConsentAlert.h"
#include "helpers/viewcaster/ViewcasterText.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXRules.h"

namespace vessik {

namespace {

// Counted in UTF-16 units, so a character outside the Basic Multilingual Plane uses two of the
// 240.
constexpr std::size_t kMaxSetText = 240;
constexpr std::size_t kDialogTitleLength = 120;

// Without a preview only click and set_text are accepted; the other four operations need the
// session to have been started with one.
bool isAction(const std::string& operation, bool preview) {
    if (operation == "click" || operation == "set_text") return true;
    return preview &&
           (operation == "increment" || operation == "decrement" || operation == "drag" || operation == "focus");
}

}  // namespace

void WindowAX::command(const json::Json& object) {
    if (m_stopping) return;
    const auto* operationValue = json::optional(object, "operation");
    const auto* seqValue = json::optional(object, "seq");
    if (m_handling || !liveWindow() || !operationValue || !operationValue->is_string() || !seqValue ||
        !seqValue->is_number_integer()) {
        fail(changedReason());
    }
    const std::string operation = operationValue->get<std::string>();
    // An integer beyond 64 bits cannot be in step with anything.
    if (seqValue->is_number_unsigned() && seqValue->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
        fail("WINDOW_AX_STALE_REF");
    }
    const std::int64_t seq = seqValue->get<std::int64_t>();
    // Stays set while the confirmation dialog is open, so a second command arriving then ends the
    // session instead of running inside the first.
    m_handling = true;
    if (m_request.preview) pausePreview();

    // A commit reuses the number of its action and so must branch off before the step check below:
    // with m_currentSeq at 4, an action takes 5, its commit is also 5, and the next command must
    // be 6.
    if (operation == "commit") {
        commit(seq);
        m_handling = false;
        return;
    }
    // While an action is prepared, only its commit is accepted, not even a new inspect.
    if (m_prepared) fail("WINDOW_AX_STALE_REF");
    // The INT64_MAX test comes first because adding 1 to that value would be signed overflow.
    if (m_currentSeq == INT64_MAX || seq != m_currentSeq + 1) fail("WINDOW_AX_STALE_REF");
    const auto* windowRef = json::optional(object, "windowRef");
    if (!windowRef || !windowRef->is_string() || windowRef->get<std::string>() != m_windowRef) {
        fail("WINDOW_AX_STALE_REF");
    }
    m_currentSeq = seq;
    if (operation == "inspect") {
        inspect(seq);
    } else {
        action(object, operation, seq);
    }
    m_handling = false;
}

// Reads the control again and compares the whole identity list, so a change in a single entry is
// enough to refuse. Called before the dialog, after it and again at commit, since the window can
// change during each wait.
bool WindowAX::stillSame(const Control& listed, const std::string& operation) const {
    if (!liveWindow()) return false;
    const auto fresh = control(listed.element);
    return fresh && fresh->identity == listed.identity && supports(*fresh, operation);
}

void WindowAX::action(const json::Json& object, const std::string& operation, std::int64_t seq) {
    const auto* ref = json::optional(object, "ref");
    if (!m_request.write || !isAction(operation, m_request.preview) || !ref || !ref->is_string()) {
        fail("WINDOW_AX_STALE_REF");
    }
    const auto entry = m_seen.find(ref->get<std::string>());
    if (entry == m_seen.end()) fail("WINDOW_AX_STALE_REF");
    // A copy, because clearing m_seen below destroys the entry. After that no listed ref is usable
    // for another action.
    const Control listed = entry->second;
    if (!stillSame(listed, operation)) fail("WINDOW_AX_STALE_REF");
    m_seen.clear();

    std::optional<std::string> text;
    std::optional<double> fraction;
    if (const auto* value = json::optional(object, "text"); value && value->is_string())
        text = value->get<std::string>();
    if (const auto* value = json::optional(object, "fraction"); value && value->is_number()) {
        fraction = value->get<double>();
    }
    if (operation == "drag" && (!fraction || !std::isfinite(*fraction) || *fraction < 0 || *fraction > 1)) {
        fail("WINDOW_AX_ACTION_FAILED");
    }
    // An empty string passes and clears the field; a missing or non-string text does not.
    if (operation == "set_text" &&
        (!text || unicode::utf16Length(*text) > kMaxSetText || unicode::containsControlOrFormat(*text))) {
        fail("WINDOW_AX_ACTION_FAILED");
    }
    if (!confirm(listed, operation, text, fraction)) fail("WINDOW_AX_DECLINED");
    if (!stillSame(listed, operation)) fail("WINDOW_AX_STALE_REF");

    m_prepared = Prepared{seq, listed, operation, text, fraction};
    json::OrderedJson reply;
    reply["type"] = "ax-prepare";
    reply["seq"] = seq;
    send(reply);
}

bool WindowAX::confirm(const Control& control, const std::string& operation, const std::optional<std::string>& text,
                       std::optional<double> fraction) {
    ConsentAlert::Content content;
    const auto localized = [](const std::string& source) { return ViewcasterText::localized(source); };
    content.message = localized("确认本次窗口操作？");
    content.informative = localized("设备：") + m_request.product + " · " + m_request.device + "\n" +
                          localized("窗口：") +
                          windowAX::safeText(titleOf(m_root, m_running->pid), kDialogTitleLength) + "\n" +
                          localized("控件：") + control.title + " [" + control.role + "]\n" + localized("操作：") +
                          localized(windowAX::actionDescription(operation, text, fraction)) +
                          localized("。请确认目标和效果。不会模拟全局键鼠。");
    if (operation == "set_text") content.note = text.value_or("");
    content.buttons = {localized("取消并停止共享"), localized("执行一次")};
    // Button 1 is the second label, the one that executes; any other result counts as declined,
    // which ends the session.
    return ConsentAlert::run(content).button == 1;
}

void WindowAX::commit(std::int64_t seq) {
    if (!m_prepared || m_prepared->seq != seq) fail("WINDOW_AX_STALE_REF");
    if (!stillSame(m_prepared->control, m_prepared->operation)) fail("WINDOW_AX_STALE_REF");
    // Taken out before anything is performed, so one confirmation can lead to at most one
    // execution.
    const Prepared prepared = std::move(*m_prepared);
    m_prepared.reset();

    const auto& element = prepared.control.element;
    const auto& operation = prepared.operation;
    bool done = false;
    bool verified = false;
    if (operation == "click") {
        done = element.perform("AXPress");
    } else if (operation == "increment") {
        done = element.perform("AXIncrement");
    } else if (operation == "decrement") {
        done = element.perform("AXDecrement");
    } else if (operation == "set_text") {
        const std::string wanted = prepared.text.value_or("");
        done = element.setString("AXValue", wanted);
        verified = done && liveWindow() && scoped(element) && element.string("AXValue") == wanted;
    } else if (operation == "drag") {
        const auto minimum = element.number("AXMinValue");
        const auto maximum = element.number("AXMaxValue");
        // The last test catches finite limits whose difference overflows, such as -1e308 and
        // 1e308.
        if (!minimum || !maximum || !std::isfinite(*minimum) || !std::isfinite(*maximum) || !(*minimum < *maximum) ||
            !std::isfinite(*maximum - *minimum)) {
            fail("WINDOW_AX_ACTION_FAILED");
        }
        // Maps the fraction linearly onto the control's range: limits 0 and 200 with fraction 0.25
        // give 50.
        const double target = *minimum + prepared.fraction.value_or(0) * (*maximum - *minimum);
        done = element.setNumber("AXValue", target);
        const auto readBack = element.number("AXValue");
        // Allows for rounding by the control: the tolerance is relative, 0.00005 for a target of
        // 50, but not below 1e-6, so targets near zero can still match.
        verified = done && readBack && std::abs(*readBack - target) <= std::max(1e-6, 1e-6 * std::abs(target));
    } else if (operation == "focus") {
        done = element.setBoolean("AXFocused", true);
        verified = done && element.boolean("AXFocused") == true;
    }
    if (!done) fail("WINDOW_AX_ACTION_UNCERTAIN");
    // An action that makes the window go away, such as a click that closes it, ends here without
    // an ax-result.
    if (!liveWindow()) fail("WINDOW_AX_ACTION_UNCERTAIN");
    json::OrderedJson reply;
    reply["type"] = "ax-result";
    reply["seq"] = seq;
    reply["windowRef"] = m_windowRef;
    reply["applied"] = true;
    // False does not mean failure: click, increment and decrement are not read back, and a set
    // value that reads back differently is still reported as applied.
    reply["verified"] = verified;
    send(reply);
}

}  // namespace vessik
