#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/accessibility/AccessibleElement.h"

namespace vessik::accessibility {

// What a reading asks of each element besides the facts every listing needs (role, parent,
// states, name, description, id, object attributes, interfaces, actions, numeric value).
// Every element with a place of its own is also read for it ("AXPosition" with "AXSize"), which
// shown() needs, and a GTK 4 one for its hit test.
struct ReadingScope {
    bool children = false;  // the first `childLimit` children
    std::size_t childLimit = 0;
    bool staticText = false;  // "AXValue" of static text
};

// One element as read at one moment, answering like Element's reads of the same names (a fact
// the scope did not ask for answers like a missing one). Made by readAll for a walk and kept no
// longer than it: it is a picture of the moment, not a cache. Main thread only.
class Reading {
public:
    const Element& element() const { return m_element; }
    std::optional<Element::Roles> roles() const;
    // "AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXIdentifier", "AXHelp",
    // "AXPlaceholderValue", "AXOrientation"; "AXValue" of static text when the scope asked for it.
    std::optional<std::string> string(std::string_view attribute) const;
    std::optional<double> number(std::string_view attribute) const;
    std::optional<bool> boolean(std::string_view attribute) const;
    // "AXParent".
    std::optional<Element> element(std::string_view attribute) const;
    std::optional<std::vector<std::string>> actionNames() const;
    std::optional<bool> settable(std::string_view attribute) const;
    std::optional<Rect> frame() const { return m_frame; }
    // As Element::shown().
    std::optional<bool> shown(const std::optional<Rect>& area = std::nullopt) const;
    // "AXChildren", when the scope asked for them.
    const Children& children() const { return m_children; }

private:
    friend std::vector<Reading> readAll(const std::vector<Element>& elements, const ReadingScope& scope);
    bool hasInterface(std::string_view name) const;

    Element m_element;
    bool m_windowRelative = false;
    std::optional<int> m_role;
    std::optional<std::pair<std::string, std::string>> m_parent;
    std::optional<std::uint64_t> m_states;
    std::optional<std::string> m_name, m_description, m_identifier;
    std::optional<std::map<std::string, std::string>> m_attributes;
    std::optional<std::vector<std::string>> m_interfaces;
    std::optional<std::vector<std::string>> m_actions;  // AT-SPI's names
    std::optional<double> m_value, m_minimum, m_maximum;
    std::optional<std::string> m_text;
    std::optional<Rect> m_frame;
    std::optional<bool> m_hit;  // GTK 4: Component.Contains at the frame's middle
    Children m_children;
};

// Reads `elements` all at once, in the same order: the calls of one stage (facts, then what
// depends on them, then text and hit tests) all go out before the first reply is awaited, so a group of
// siblings costs about three round trips whatever its size, and three call time-outs at most.
std::vector<Reading> readAll(const std::vector<Element>& elements, const ReadingScope& scope);

}  // namespace vessik::accessibility
