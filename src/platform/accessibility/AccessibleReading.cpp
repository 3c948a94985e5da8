/*
 * Reads many elements in three shared exchanges and then answers attribute questions from the kept
 * replies, without going back to the bus. The first round asks what needs no earlier answer, the
 * second what role, interfaces and child count decide, the third texts, hit tests and child lists
 * that need another try. An Asked per element remembers where its replies sit in the batch. Roles
 * and interfaces found here are stored in the Element's shared object, so single reads profit too.
 * The answering methods use the same rules as Element's but cover less: text field values and
 * "AXMain" are not answered.
 */
#include "platform/accessibility/AccessibleReading.h"

#include <atspi/atspi-constants.h>

#include <limits>
#include <map>

#include "platform/accessibility/AccessibilityBus.h"
#include "platform/accessibility/AccessibilityRoles.h"
#include "platform/accessibility/ElementRules.h"

namespace vessik::accessibility {

using namespace rules;

namespace {

// The largest possible number, so that it can't be mistaken for the index of a call in the batch.
constexpr std::size_t kNotAsked = std::numeric_limits<std::size_t>::max();
constexpr const char* kValue = "org.a11y.atspi.Value";

// Where each element's calls sit in the batch.
struct Asked {
    // Either `all` is set or the single properties are, never both. `attributes` may follow in the
    // second round when GetAll didn't bring them.
    std::size_t all = kNotAsked, parent = kNotAsked, states = kNotAsked, role = kNotAsked, name = kNotAsked,
                description = kNotAsked, identifier = kNotAsked, attributes = kNotAsked, interfaces = kNotAsked,
                childCount = kNotAsked;
    std::size_t actions = kNotAsked, value = kNotAsked, minimum = kNotAsked, maximum = kNotAsked, frame = kNotAsked,
                characterCount = kNotAsked, text = kNotAsked, childList = kNotAsked, hit = kNotAsked;
    // The full number of children, even when only the first few are asked for. It stays 0 when
    // children are not wanted, or the count is unread or below one, and the last round then skips
    // the element.
    std::size_t childTotal = 0;
    std::vector<std::size_t> childAt;
};

// GTK's bridge answers Properties.GetAll; Qt's reads a second argument that GetAll does not
// have, so it is never sent there.
bool takesGetAll(const Element& element) {
    // Relies on learnToolkits having run. A toolkit that is still unknown is asked property by
    // property, the way that works without GetAll.
    const auto toolkit = knownToolkit(element.busName());
    return toolkit && toolkit->gtk;
}

bool windowRelative(const Element& element) {
    const auto toolkit = knownToolkit(element.busName());
    return toolkit && toolkit->windowRelative();
}

DBusMessage* replyOf(const bus::Batch& batch, std::size_t index) {
    // Turns "not asked" into a null message, so that callers needn't test each index. The reply
    // readers are handed that null regularly and have to take it as no answer.
    return index == kNotAsked ? nullptr : batch.reply(index);
}

void askChildrenOneByOne(bus::Batch& batch, const Element& element, std::size_t count, Asked& asked) {
    // Drops indexes of an earlier asking, so that the children collected later match this one
    // alone, in child order.
    asked.childAt.clear();
    for (std::size_t i = 0; i < count; ++i) {
        asked.childAt.push_back(batch.childAt(element.busName(), element.path(), static_cast<int>(i)));
    }
}

std::optional<std::vector<bus::Reference>> childrenOneByOne(const bus::Batch& batch, const Asked& asked) {
    std::vector<bus::Reference> children;
    for (const std::size_t index : asked.childAt) {
        auto child = bus::referenceReply(batch.reply(index));
        // All or nothing: one missing reply makes the whole list unread, since leaving the child
        // out would shift the others unnoticed.
        if (!child) return std::nullopt;
        children.push_back(std::move(*child));
    }
    return children;
}

}  // namespace

std::vector<Reading> readAll(const std::vector<Element>& elements, const ReadingScope& scope) {
    // One reading per element, at the same position. Empty elements keep an empty reading, so
    // callers can match the two lists by index.
    std::vector<Reading> readings(elements.size());
    std::vector<Asked> asked(elements.size());
    {
        std::vector<std::string> names;
        for (const auto& element : elements) {
            // Skips only a name equal to the one before it, which is enough for a run of elements
            // from one application; learnToolkits drops other repeats.
            if (element && (names.empty() || names.back() != element.busName())) names.push_back(element.busName());
        }
        // Must come before the first round: takesGetAll and windowRelative only look up what is
        // learnt here.
        learnToolkits(names);
    }
    bus::Batch batch;

    // What needs nothing read before it.
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        // The copy shares its object with the caller's element, so what is remembered below is
        // seen through both.
        readings[i].m_element = element;
        if (!element) continue;
        readings[i].m_windowRelative = windowRelative(element);
        const std::string& name = element.busName();
        const std::string& path = element.path();
        Asked& a = asked[i];
        // One call in place of four or more. The states, role and interfaces are methods and not
        // properties, so they are asked separately in either case.
        if (takesGetAll(element)) {
            a.all = batch.allProperties(name, path, kAccessible);
        } else {
            a.parent = batch.property(name, path, kAccessible, "Parent");
            a.name = batch.property(name, path, kAccessible, "Name");
            a.description = batch.property(name, path, kAccessible, "Description");
            a.identifier = batch.property(name, path, kAccessible, "AccessibleId");
            a.attributes = batch.call(name, path, kAccessible, "GetAttributes");
            // Asked only if children are wanted. GetAll brings the count regardless, so the second
            // round checks the scope once more.
            if (scope.children) a.childCount = batch.property(name, path, kAccessible, "ChildCount");
        }
        a.states = batch.call(name, path, kAccessible, "GetState");
        if (!element.m_object->role) a.role = batch.call(name, path, kAccessible, "GetRole");
        if (!element.m_object->interfaces) a.interfaces = batch.call(name, path, kAccessible, "GetInterfaces");
    }
    batch.exchange();

    // What the role, the interfaces and the number of children decide.
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        if (!element) continue;
        Reading& r = readings[i];
        Asked& a = asked[i];
        const std::string& name = element.busName();
        const std::string& path = element.path();
        std::optional<std::int32_t> childCount;
        if (a.all != kNotAsked) {
            // A failed GetAll leaves these fields empty and the count unset, so no children are
            // asked for below; only the attributes get a call of their own.
            if (auto all = bus::accessiblePropertiesReply(replyOf(batch, a.all))) {
                r.m_parent = std::move(all->parent);
                r.m_name = std::move(all->name);
                r.m_description = std::move(all->description);
                r.m_identifier = std::move(all->identifier);
                childCount = all->childCount;
                r.m_attributes = std::move(all->attributes);
            }
            // Older bridges leave them out of GetAll.
            if (!r.m_attributes) a.attributes = batch.call(name, path, kAccessible, "GetAttributes");
        } else {
            r.m_parent = bus::referenceReply(replyOf(batch, a.parent));
            r.m_name = bus::stringReply(replyOf(batch, a.name));
            r.m_description = bus::stringReply(replyOf(batch, a.description));
            r.m_identifier = bus::stringReply(replyOf(batch, a.identifier));
            childCount = bus::intReply(replyOf(batch, a.childCount));
            r.m_attributes = bus::attributesReply(replyOf(batch, a.attributes));
        }
        r.m_states = bus::statesReply(replyOf(batch, a.states));
        // Checked anew, because the same object can be listed twice: the first entry's reply has
        // then filled it in, and the second's is not needed.
        if (!element.m_object->role) {
            // An object keeps its role for life: remembered like a single read remembers it.
            if (const auto role = bus::unsignedReply(replyOf(batch, a.role)); role && *role != ATSPI_ROLE_INVALID) {
                element.m_object->role = static_cast<int>(*role);
            }
        }
        r.m_role = element.m_object->role;
        if (!element.m_object->interfaces) {
            // If this reply is missing too, the list stays unset: this reading then acts as if the
            // element had no interfaces, and a later read asks again.
            element.m_object->interfaces = bus::stringsReply(replyOf(batch, a.interfaces));
        }
        r.m_interfaces = element.m_object->interfaces;

        // From here on calls are chosen by interface, so an element is not asked for what it
        // doesn't offer.
        if (r.hasInterface("org.a11y.atspi.Action"))
            a.actions = batch.call(name, path, "org.a11y.atspi.Action", "GetActions");
        if (r.hasInterface(kValue)) {
            a.value = batch.property(name, path, kValue, "CurrentValue");
            a.minimum = batch.property(name, path, kValue, "MinimumValue");
            a.maximum = batch.property(name, path, kValue, "MaximumValue");
        }
        if (r.hasInterface("org.a11y.atspi.Component")) a.frame = batch.extents(name, path);
        // Only the length for now; the text call takes a range and so waits for the third round.
        if (scope.staticText && r.m_role && isStaticTextRole(*r.m_role) && r.hasInterface("org.a11y.atspi.Text")) {
            a.characterCount = batch.property(name, path, "org.a11y.atspi.Text", "CharacterCount");
        }
        if (scope.children) {
            if (childCount && *childCount >= 1) {
                a.childTotal = static_cast<std::size_t>(*childCount);
                // With a limit of 200, 150 children are fetched with one GetChildren call. With
                // 300 the reading is marked truncated and the first 200 are asked for one at a
                // time, which avoids a reply of unwanted length.
                r.m_children.truncated = a.childTotal > scope.childLimit;
                // One call for the whole list unless it is longer than wanted.
                if (a.childTotal <= scope.childLimit) {
                    a.childList = batch.call(name, path, kAccessible, "GetChildren");
                } else {
                    askChildrenOneByOne(batch, element, scope.childLimit, a);
                }
            }
        }
    }
    batch.exchange();

    // The text its length decides; a list that is not the one just counted, child by child.
    std::vector<std::optional<std::vector<bus::Reference>>> references(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const Element& element = elements[i];
        if (!element) continue;
        Reading& r = readings[i];
        Asked& a = asked[i];
        r.m_actions = bus::actionNamesReply(replyOf(batch, a.actions));
        // Only here can attributes have been asked in the second round; on the other path they
        // were read after the first.
        if (a.all != kNotAsked && !r.m_attributes) r.m_attributes = bus::attributesReply(replyOf(batch, a.attributes));
        r.m_value = bus::doubleReply(replyOf(batch, a.value));
        r.m_minimum = bus::doubleReply(replyOf(batch, a.minimum));
        r.m_maximum = bus::doubleReply(replyOf(batch, a.maximum));
        r.m_frame = bus::extentsReply(replyOf(batch, a.frame));
        // GTK 4 keeps a stack page nobody sees "visible" with its old size: its hit test knows.
        if (r.m_windowRelative && r.m_frame && placed(*r.m_frame, std::nullopt)) {
            const auto [x, y] = middle(*r.m_frame);
            a.hit = batch.contains(element.busName(), element.path(), x, y);
        }
        // A count of 12 asks for the range 0 to 12. A count of 0 is asked for as well; a missing
        // or negative one leaves the text unread.
        if (const auto count = bus::intReply(replyOf(batch, a.characterCount)); count && *count >= 0) {
            a.text = batch.text(element.busName(), element.path(), 0, *count);
        }
        if (a.childList != kNotAsked) {
            references[i] = bus::referencesReply(replyOf(batch, a.childList));
            // Children may have come or gone since the count. If 5 were counted and the list has
            // 4, the list is dropped and 5 children are asked for by index.
            if (!references[i] || references[i]->size() != a.childTotal) {
                references[i].reset();
                askChildrenOneByOne(batch, element, a.childTotal, a);
            }
        }
    }
    batch.exchange();

    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (!elements[i]) continue;
        Reading& r = readings[i];
        const Asked& a = asked[i];
        r.m_text = bus::stringReply(replyOf(batch, a.text));
        r.m_hit = bus::booleanReply(replyOf(batch, a.hit));
        if (a.childTotal == 0) continue;
        // Still unset for a list over the limit, which was asked for child by child from the
        // start, and for one that was dropped above.
        if (!references[i]) references[i] = childrenOneByOne(batch, a);
        if (!references[i]) {
            r.m_children = {{}, true};
            continue;
        }
        for (auto& [name, path] : *references[i]) {
            Element child(std::move(name), std::move(path));
            if (!child) {
                // Replaces the children already gathered as well, so the result is a list without
                // gaps or an empty one marked truncated.
                r.m_children = {{}, true};
                break;
            }
            r.m_children.elements.push_back(std::move(child));
        }
    }
    return readings;
}

bool Reading::hasInterface(std::string_view name) const {
    // Unlike Element's method this sends no call: interfaces that were not read count as absent.
    if (!m_interfaces) return false;
    for (const auto& interface : *m_interfaces) {
        if (interface == name) return true;
    }
    return false;
}

std::optional<Element::Roles> Reading::roles() const {
    if (!m_element || !m_role || *m_role == ATSPI_ROLE_INVALID) return std::nullopt;
    RoleFacts facts;
    facts.role = *m_role;
    // The bus name matters as much as the path. An application's own parent is the desktop, which
    // also sits at the root path but on the registry's connection, so an application is not taken
    // for one of its windows.
    facts.topLevel = m_parent && m_parent->first == m_element.busName() && m_parent->second == kRootPath;
    if (m_states) {
        facts.multiLine = stateSet(*m_states, ATSPI_STATE_MULTI_LINE);
        facts.modal = stateSet(*m_states, ATSPI_STATE_MODAL);
    }
    return Element::Roles{roleName(facts), subroleName(facts)};
}

std::optional<std::string> Reading::string(std::string_view attribute) const {
    if (!m_element) return std::nullopt;
    if (attribute == "AXRole" || attribute == "AXSubrole") return Element::roleAttribute(attribute, roles());
    if (attribute == "AXTitle") {
        // Static text carries its words as its value, not as a title.
        if (!m_role || isStaticTextRole(*m_role)) return std::nullopt;
        // The toolkit question was settled in readAll, so the name is tidied by the same rules as
        // in Element::string but without a call.
        return readableName(m_name, m_windowRelative);
    }
    if (attribute == "AXDescription") return m_description;
    if (attribute == "AXIdentifier") return m_identifier;
    if (attribute == "AXHelp" || attribute == "AXPlaceholderValue") {
        if (!m_attributes) return std::nullopt;
        const auto found = m_attributes->find(attribute == "AXHelp" ? "tooltip" : "placeholder-text");
        if (found == m_attributes->end()) return std::nullopt;
        return found->second;
    }
    if (attribute == "AXOrientation") {
        if (!m_states) return std::nullopt;
        if (stateSet(*m_states, ATSPI_STATE_HORIZONTAL)) return "AXHorizontalOrientation";
        if (stateSet(*m_states, ATSPI_STATE_VERTICAL)) return "AXVerticalOrientation";
        return std::nullopt;
    }
    if (attribute == "AXValue" && m_role && isStaticTextRole(*m_role)) {
        // The name stands in only where there is no Text interface. With the interface, but read
        // without scope.staticText, the text was not asked for and the value is empty.
        return hasInterface("org.a11y.atspi.Text") ? m_text : m_name;
    }
    return std::nullopt;
}

std::optional<double> Reading::number(std::string_view attribute) const {
    if (!m_element || !m_role) return std::nullopt;
    // Answered from the state bits before the Value interface is looked at, as in Element::number,
    // so a toggle without that interface still has a value.
    if (attribute == "AXValue" && isToggleRole(*m_role)) {
        if (!m_states) return std::nullopt;
        return toggleNumber(*m_role, *m_states);
    }
    if (!hasInterface(kValue)) return std::nullopt;
    if (attribute == "AXValue") return m_value;
    if (attribute == "AXMinValue") return m_minimum;
    if (attribute == "AXMaxValue") return m_maximum;
    return std::nullopt;
}

std::optional<bool> Reading::boolean(std::string_view attribute) const {
    // An empty state set counts as unread, the same rule as in Element::boolean, so the two don't
    // disagree about such an element.
    if (!m_states || *m_states == 0) return std::nullopt;
    if (attribute == "AXEnabled") return usable(*m_states);
    if (attribute == "AXFocused") return stateSet(*m_states, ATSPI_STATE_FOCUSED);
    if (attribute == "AXMinimized") return stateSet(*m_states, ATSPI_STATE_ICONIFIED);
    return std::nullopt;
}

std::optional<bool> Reading::shown(const std::optional<Rect>& area) const {
    if (!m_states) return std::nullopt;
    // The area is applied only now, so one reading can be asked about several areas. The hit test
    // it uses is the one made in readAll.
    return rules::shown(*m_states, m_windowRelative, hasInterface("org.a11y.atspi.Component"), m_frame, m_hit, area);
}

std::optional<Element> Reading::element(std::string_view attribute) const {
    if (!m_element || attribute != "AXParent" || !m_parent) return std::nullopt;
    // A fresh Element that remembers no role or interfaces yet. A null reference makes it empty,
    // which is reported as no parent.
    Element found(m_parent->first, m_parent->second);
    if (!found) return std::nullopt;
    return found;
}

std::optional<std::vector<std::string>> Reading::actionNames() const {
    if (!m_element) return std::nullopt;
    std::vector<std::string> names;
    if (!hasInterface("org.a11y.atspi.Action")) return names;
    // The interface is there but its list could not be read, which differs from the empty list of
    // an element without actions.
    if (!m_actions) return std::nullopt;
    for (const auto& name : *m_actions) {
        std::string mapped = actionName(name);
        if (!mapped.empty()) names.push_back(std::move(mapped));
    }
    return names;
}

std::optional<bool> Reading::settable(std::string_view attribute) const {
    if (!m_element || !m_role) return std::nullopt;
    if (attribute == "AXFocused") return m_states && stateSet(*m_states, ATSPI_STATE_FOCUSABLE);
    if (attribute != "AXValue") return false;
    if (isTextRole(*m_role)) {
        // Same order as in Element::settable: the interface first, then the editable state, and
        // both are needed.
        if (!hasInterface("org.a11y.atspi.EditableText")) return false;
        return m_states && stateSet(*m_states, ATSPI_STATE_EDITABLE);
    }
    if (isStepperRole(*m_role)) return hasInterface(kValue);
    return false;
}

}  // namespace vessik::accessibility
