#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <QUuid>

#include "common/Unicode.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXRules.h"
#include "platform/accessibility/AccessibleReading.h"

namespace vessik {

namespace {

using accessibility::Element;
using accessibility::Reading;

constexpr std::size_t kScopeDepth = 40;
constexpr std::size_t kSafeLabelLength = 160;
constexpr std::size_t kTitleLength = 512;
constexpr std::size_t kRoleLength = 80;
constexpr std::size_t kMaxVisited = 600;
constexpr std::size_t kMaxListed = 160;
constexpr double kMaxInspectSeconds = 6;
constexpr int kMaxExpandedDepth = 19;
constexpr std::size_t kMaxChildren = 128;

bool among(std::string_view role, std::initializer_list<std::string_view> roles) {
    return std::find(roles.begin(), roles.end(), role) != roles.end();
}

bool outOfScope(std::string_view role) {
    return among(role, {"AXSecureTextField", "AXMenu", "AXMenuBar", "AXMenuItem", "AXSheet", "AXDialog", "AXPopover",
                        "AXSystemDialog"});
}
bool numberValueRole(std::string_view role) { return among(role, {"AXCheckBox", "AXRadioButton"}); }
bool clickRole(std::string_view role) { return among(role, {"AXButton", "AXCheckBox", "AXRadioButton"}); }
bool textRole(std::string_view role) { return among(role, {"AXTextField", "AXTextArea"}); }
bool stepperRole(std::string_view role) { return among(role, {"AXSlider", "AXScrollBar"}); }
bool focusRole(std::string_view role) {
    return among(role,
                 {"AXButton", "AXCheckBox", "AXRadioButton", "AXTextField", "AXTextArea", "AXSlider", "AXScrollBar"});
}
bool listedWhenBlank(std::string_view role) {
    return among(role, {"AXButton", "AXTextField", "AXTextArea", "AXCheckBox", "AXRadioButton"});
}

std::optional<std::pair<double, double>> numericRange(const Reading& element) {
    const auto minimum = element.number("AXMinValue");
    const auto maximum = element.number("AXMaxValue");
    if (!minimum || !maximum || !std::isfinite(*minimum) || !std::isfinite(*maximum)) return std::nullopt;
    if (!(*minimum < *maximum) || !std::isfinite(*maximum - *minimum)) return std::nullopt;
    return std::make_pair(*minimum, *maximum);
}

std::string numberValueText(double value) {
    if (!std::isfinite(value)) return {};
    if (value == std::trunc(value) && std::abs(value) < 1e15) return std::to_string(static_cast<long long>(value));
    return windowAX::decimalText(value);
}

}  // namespace

bool WindowAX::supports(const Control& control, const std::string& operation) {
    if (operation == "click") return control.click;
    if (operation == "set_text") return control.setText;
    if (operation == "increment") return control.increment;
    if (operation == "decrement") return control.decrement;
    if (operation == "drag") return control.drag;
    if (operation == "focus") return control.focus;
    return false;
}

bool WindowAX::scoped(const Element& element) const { return scopeDistance(element).has_value(); }

std::optional<std::size_t> WindowAX::scopeDistance(const Element& element,
                                                   std::optional<accessibility::Rect> area) const {
    if (!m_root || !m_running) return std::nullopt;
    // What lies outside the window's own frame is not on screen.
    if (!area) area = m_root.frame();
    Element current = element;
    for (std::size_t examined = 0; examined < kScopeDepth; ++examined) {
        const auto roles = current.roles();
        if (!roles || !ownScope(current, *roles)) return std::nullopt;
        if (current == m_root) return examined;
        if (roles->role == "AXWindow") return std::nullopt;
        // The window as it is shown: nothing on a hidden page, panel or tab, in a collapsed part
        // or scrolled out of view is in scope.
        if (current.shown(area) != true) return std::nullopt;
        auto parent = current.element("AXParent");
        if (!parent || !*parent || *parent == current) return std::nullopt;
        current = std::move(*parent);
    }
    return std::nullopt;
}

bool WindowAX::ownScope(const Element& element, const Element::Roles& roles) const {
    if (element.pid() != m_running->pid) return false;
    if (roles.role.empty()) return false;
    const std::string subrole = windowAX::lowerCased(roles.subrole);
    if (subrole.find("secure") != std::string::npos || subrole.find("password") != std::string::npos) return false;
    return !outOfScope(roles.role);
}

std::optional<std::size_t> WindowAX::scopeDistance(const Reading& reading, const Element& from,
                                                   std::size_t fromDistance,
                                                   const std::optional<accessibility::Rect>& area) const {
    const Element& element = reading.element();
    const auto roles = reading.roles();
    if (!m_root || !m_running || !roles || !ownScope(element, *roles)) return std::nullopt;
    if (element == m_root) return 0;
    if (roles->role == "AXWindow") return std::nullopt;
    if (reading.shown(area) != true) return std::nullopt;
    const auto parent = reading.element("AXParent");
    if (!parent || !*parent || *parent == element) return std::nullopt;
    // The parent it names is the one the walk came from, already found in scope.
    if (*parent == from) {
        if (fromDistance + 1 >= kScopeDepth) return std::nullopt;
        return fromDistance + 1;
    }
    const auto above = scopeDistance(*parent, area);
    if (!above || *above + 1 >= kScopeDepth) return std::nullopt;
    return *above + 1;
}

std::optional<WindowAX::Control> WindowAX::control(const Element& element) const {
    if (!scoped(element)) return std::nullopt;
    return control(accessibility::readAll({element}, accessibility::ReadingScope{}).front());
}

std::optional<WindowAX::Control> WindowAX::control(const Reading& element) const {
    Control control;
    control.element = element.element();
    const auto roles = element.roles().value_or(accessibility::Element::Roles{});
    control.role = roles.role;
    const std::string title = element.string("AXTitle").value_or("");
    const std::string description = element.string("AXDescription").value_or("");
    const std::string& subrole = roles.subrole;
    const std::string identifier = element.string("AXIdentifier").value_or("");
    std::string valueText;
    if (numberValueRole(control.role)) {
        if (const auto value = element.number("AXValue")) valueText = numberValueText(*value);
    }
    control.identity = {control.role, title, description, subrole, identifier, valueText};

    const bool enabled = element.boolean("AXEnabled").value_or(false);
    const auto actions = element.actionNames().value_or(std::vector<std::string>{});
    const bool valueSettable = element.settable("AXValue").value_or(false);
    const auto has = [&actions](std::string_view action) {
        return std::find(actions.begin(), actions.end(), action) != actions.end();
    };

    std::string label = title.empty() ? description : title;
    if (label.empty() && control.role == "AXScrollBar" && m_request.preview) {
        const auto orientation = element.string("AXOrientation");
        label = orientation == "AXHorizontalOrientation" ? "水平滚动条"
                : orientation == "AXVerticalOrientation" ? "垂直滚动条"
                                                         : "滚动条";
    }

    const std::string joined = windowAX::lowerCased(title + " " + description + " " + identifier + " " + subrole + " " +
                                                    element.string("AXHelp").value_or("") + " " +
                                                    element.string("AXPlaceholderValue").value_or(""));
    if (windowAX::containsSensitiveWord(joined)) return std::nullopt;

    const bool labelSafe = !label.empty() && unicode::utf16Length(label) <= kSafeLabelLength &&
                           windowAX::safeText(label, kTitleLength) == label;
    const bool focusSettable = element.settable("AXFocused").value_or(false);
    const auto range = numericRange(element);
    control.title = windowAX::safeText(label, kTitleLength);

    const bool acting = m_request.write && enabled && labelSafe;
    const bool navigating = acting && m_request.preview;
    control.click = acting && has("AXPress") && clickRole(control.role);
    control.setText = acting && valueSettable && textRole(control.role);
    control.increment = navigating && stepperRole(control.role) && has("AXIncrement");
    control.decrement = navigating && stepperRole(control.role) && has("AXDecrement");
    control.drag = navigating && stepperRole(control.role) && valueSettable && range.has_value();
    control.focus = navigating && focusRole(control.role) && focusSettable;
    return control;
}

std::string WindowAX::valueText(const Control& control, const Reading& reading) const {
    if (control.role == "AXStaticText") {
        return windowAX::safeText(reading.string("AXValue").value_or(""), kTitleLength);
    }
    if (numberValueRole(control.role)) {
        const std::string& value = control.identity.back();
        return value == "0" || value == "1" || value == "2" ? value : std::string();
    }
    if (m_request.preview && stepperRole(control.role)) {
        const auto value = reading.number("AXValue");
        if (value && std::isfinite(*value)) return windowAX::decimalText(*value);
    }
    return {};
}

// A listing can take seconds; the application answering it is not silent, so the liveness check
// after it measures the silence from the listing's last answer.
void WindowAX::noteAnswers(const std::vector<Reading>& readings) {
    if (std::any_of(readings.begin(), readings.end(), [](const Reading& one) { return one.roles().has_value(); }))
        m_mapping.answeredAt = uptime();
}

void WindowAX::inspect(std::int64_t seq) {
    if (!m_root) fail("WINDOW_AX_TARGET_CHANGED");
    m_seen.clear();
    // Each group of siblings is read at once when the walk reaches their parent; the readings
    // live as long as this walk.
    accessibility::ReadingScope scope{true, kMaxChildren, true};
    struct Step {
        Reading reading;
        int depth = 0;
        Element from;                  // the parent the walk came from, in scope
        std::size_t fromDistance = 0;  // its distance from the window
    };
    std::vector<Step> stack;
    auto rootReading = accessibility::readAll({m_root}, scope);
    noteAnswers(rootReading);
    stack.push_back({std::move(rootReading.front()), 0, {}, 0});
    // The window's own frame: what lies outside it is not on screen.
    const auto area = stack.back().reading.frame();
    std::vector<Element> visited;
    json::OrderedJson controls = json::OrderedJson::array();
    bool truncated = false;
    const double started = uptime();
    // Where the control frames are measured from: the screen's corner, or for a toolkit that
    // measures from the window, the window's place on screen.
    std::optional<std::pair<double, double>> origin;
    if (m_request.preview && m_running) {
        if (!m_root.relativeFrames()) {
            origin = std::make_pair(0.0, 0.0);
        } else if (const auto match = nativeMatch(m_root, m_running->pid, m_targets.windows())) {
            origin = std::make_pair(match->originX, match->originY);
        }
    }
    while (!stack.empty()) {
        Step step = std::move(stack.back());
        stack.pop_back();
        const Element element = step.reading.element();
        const int depth = step.depth;
        if (visited.size() >= kMaxVisited || m_seen.size() >= kMaxListed) {
            truncated = true;
            break;
        }
        if (uptime() - started > kMaxInspectSeconds) {
            truncated = true;
            break;
        }
        if (std::find(visited.begin(), visited.end(), element) != visited.end()) continue;
        visited.push_back(element);
        const auto distance =
            step.from ? scopeDistance(step.reading, step.from, step.fromDistance, area) : scopeDistance(element, area);
        if (!distance) continue;
        if (!(element == m_root)) {
            if (auto found = control(step.reading)) {
                const std::string value = valueText(*found, step.reading);
                const bool anyFlag = found->click || found->setText || found->increment || found->decrement ||
                                     found->drag || found->focus;
                if (anyFlag || !found->title.empty() || !value.empty() || listedWhenBlank(found->role)) {
                    const std::string ref = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
                    json::OrderedJson object;
                    object["ref"] = ref;
                    object["role"] = windowAX::safeText(found->role, kRoleLength);
                    object["title"] = found->title;
                    object["value"] = value;
                    object["canClick"] = found->click;
                    object["canSetText"] = found->setText;
                    if (m_request.preview) {
                        json::OrderedJson navigation;
                        navigation["increment"] = found->increment;
                        navigation["decrement"] = found->decrement;
                        navigation["drag"] = found->drag;
                        navigation["focus"] = found->focus;
                        object["navigation"] = std::move(navigation);
                        if (found->click && origin) {
                            if (auto place = bounds(step.reading.frame(), origin->first, origin->second))
                                object["bounds"] = std::move(*place);
                        }
                    }
                    controls.push_back(std::move(object));
                    m_seen.emplace(ref, std::move(*found));
                }
            }
        }
        if (depth > kMaxExpandedDepth) {
            truncated = true;
            continue;
        }
        const auto& children = step.reading.children();
        if (children.truncated) truncated = true;
        // Children past the expanded depth are listed but never opened.
        accessibility::ReadingScope childScope = scope;
        childScope.children = depth + 1 <= kMaxExpandedDepth;
        auto readings = accessibility::readAll(children.elements, childScope);
        noteAnswers(readings);
        for (auto child = readings.rbegin(); child != readings.rend(); ++child) {
            stack.push_back({std::move(*child), depth + 1, element, *distance});
        }
    }
    if (!liveWindow()) fail("WINDOW_AX_TARGET_CHANGED");
    json::OrderedJson reply;
    reply["type"] = "ax-result";
    reply["seq"] = seq;
    reply["windowRef"] = m_windowRef;
    reply["controls"] = std::move(controls);
    reply["truncated"] = truncated;
    if (m_request.preview) {
        const auto frame = captureFrame();
        if (!frame || !liveWindow()) fail(changedReason());
        show(*frame, true);
        reply["frame"] = frameObject(*frame);
    }
    send(reply);
}

}  // namespace vessik
