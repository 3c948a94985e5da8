#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <QUuid>

#include "common/Unicode.h"
#include "helpers/viewcaster/WindowAX.h"
#include "helpers/viewcaster/WindowAXRules.h"

namespace vessik {

namespace {

using accessibility::Element;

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

std::optional<std::pair<double, double>> numericRange(const Element& element) {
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

bool WindowAX::scoped(const Element& element) const {
    if (!m_root || !m_running) return false;
    Element current = element;
    for (std::size_t examined = 0; examined < kScopeDepth; ++examined) {
        if (current.pid() != m_running->pid) return false;
        const auto roles = current.roles();
        if (!roles || roles->role.empty()) return false;
        const std::string& role = roles->role;
        const std::string subrole = windowAX::lowerCased(roles->subrole);
        if (subrole.find("secure") != std::string::npos || subrole.find("password") != std::string::npos) return false;
        if (outOfScope(role)) return false;
        if (current == m_root) return true;
        if (role == "AXWindow") return false;
        auto parent = current.element("AXParent");
        if (!parent || !*parent || *parent == current) return false;
        current = std::move(*parent);
    }
    return false;
}

std::optional<WindowAX::Control> WindowAX::control(const Element& element, bool inScope) const {
    if (!inScope && !scoped(element)) return std::nullopt;
    Control control;
    control.element = element;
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

std::string WindowAX::valueText(const Control& control) const {
    if (control.role == "AXStaticText") {
        return windowAX::safeText(control.element.string("AXValue").value_or(""), kTitleLength);
    }
    if (numberValueRole(control.role)) {
        const std::string& value = control.identity.back();
        return value == "0" || value == "1" || value == "2" ? value : std::string();
    }
    if (m_request.preview && stepperRole(control.role)) {
        const auto value = control.element.number("AXValue");
        if (value && std::isfinite(*value)) return windowAX::decimalText(*value);
    }
    return {};
}

void WindowAX::inspect(std::int64_t seq) {
    if (!m_root) fail("WINDOW_AX_TARGET_CHANGED");
    m_seen.clear();
    std::vector<std::pair<Element, int>> stack{{m_root, 0}};
    std::vector<Element> visited;
    json::OrderedJson controls = json::OrderedJson::array();
    bool truncated = false;
    const double started = uptime();
    while (!stack.empty()) {
        auto [element, depth] = std::move(stack.back());
        stack.pop_back();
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
        if (!scoped(element)) continue;
        if (!(element == m_root)) {
            if (auto found = control(element, true)) {
                const std::string value = valueText(*found);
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
                        if (found->click) {
                            if (auto place = bounds(found->element)) object["bounds"] = std::move(*place);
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
        auto children = element.children("AXChildren", kMaxChildren);
        if (children.truncated) truncated = true;
        for (auto child = children.elements.rbegin(); child != children.elements.rend(); ++child) {
            stack.emplace_back(std::move(*child), depth + 1);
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
