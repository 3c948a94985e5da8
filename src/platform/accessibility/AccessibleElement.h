#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessik::accessibility {

// Every call to another application waits at most this long: a hung application costs a
// bounded delay, never a hung caller. On a loaded desktop a healthy application (and the bus
// between us) answers later than 0.2 s, and a late answer taken for none ended a session as if
// its window had gone, or listed a window with no controls.
constexpr int kCallTimeoutMs = 1000;
// The registry is the desktop's own service, not another application: under load it answers
// late, and taking a late answer for none would end a session as if permission were missing.
constexpr int kRegistryTimeoutMs = 2000;

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;  // screen coordinates, origin top left
};

class Element;
class Reading;
struct ReadingScope;

struct Children {
    std::vector<Element> elements;
    bool truncated = false;
};

// One accessibility element of another application, read over AT-SPI with nothing cached but
// its role and interfaces:
// every read is one or a few method calls on our own connection to the accessibility bus, each
// waiting at most the call time-out above, and nothing else is ever dispatched while we wait.
// Attributes go by the element names of docs/accessibility.md ("AXRole", "AXTitle", "AXValue",
// ...); a failed read, a missing attribute or one of another type answers like a missing one.
// Main thread only.
class Element {
public:
    Element() = default;
    // The object at `path` of the application connection `busName`.
    Element(std::string busName, std::string path);

    explicit operator bool() const { return m_object != nullptr; }
    // The same object of the same application connection.
    bool operator==(const Element& other) const;

    const std::string& busName() const;
    const std::string& path() const;

    std::optional<pid_t> pid() const;
    // "AXRole" and "AXSubrole" (empty when none) in one reading.
    struct Roles {
        std::string role;
        std::string subrole;
    };
    std::optional<Roles> roles() const;
    // "AXRole" or "AXSubrole" out of a reading of both; nullopt for an empty one.
    static std::optional<std::string> roleAttribute(std::string_view attribute, const std::optional<Roles>& both);
    // "AXRole", "AXSubrole", "AXTitle", "AXDescription", "AXIdentifier", "AXHelp",
    // "AXPlaceholderValue", "AXOrientation", and "AXValue" of text and static text.
    std::optional<std::string> string(std::string_view attribute) const;
    // "AXValue" (sliders, scroll bars; 0, 1 or 2 for check boxes and radio buttons), "AXMinValue", "AXMaxValue".
    std::optional<double> number(std::string_view attribute) const;
    // "AXEnabled", "AXFocused", "AXMinimized", "AXMain" (a window: the active one).
    std::optional<bool> boolean(std::string_view attribute) const;
    // "AXParent".
    std::optional<Element> element(std::string_view attribute) const;
    // "AXChildren" of any element, "AXWindows" of an application: at most `limit`, truncated
    // when there are more or the list cannot be read.
    Children children(std::string_view attribute, std::size_t limit) const;
    // "AXPress", "AXIncrement", "AXDecrement" among the element's actions; nullopt when unreadable.
    std::optional<std::vector<std::string>> actionNames() const;
    // "AXValue", "AXFocused"; nullopt when the query fails.
    std::optional<bool> settable(std::string_view attribute) const;
    // "AXPosition" with "AXSize": in screen coordinates, or relative to the window where
    // relativeFrames() says so.
    std::optional<Rect> frame() const;
    // The application's toolkit gives frames relative to the window, not the screen (GTK 4).
    bool relativeFrames() const;
    // On screen as the window is shown: not on a hidden page, panel or tab, nor in a collapsed
    // part, and with some of its place inside `area` (its window's frame, when known) (its
    // ancestors are not asked); nullopt when unreadable.
    std::optional<bool> shown(const std::optional<Rect>& area = std::nullopt) const;

    bool perform(std::string_view action) const;
    bool setString(std::string_view attribute, const std::string& text) const;  // "AXValue"
    bool setNumber(std::string_view attribute, double value) const;             // "AXValue"
    bool setBoolean(std::string_view attribute, bool value) const;              // "AXFocused", true only

    // AT-SPI's role and state bits, for callers that read many elements at once.
    std::optional<int> atspiRole() const;
    std::optional<std::uint64_t> states() const;

private:
    // Fills in the role and interfaces it reads.
    friend std::vector<Reading> readAll(const std::vector<Element>& elements, const ReadingScope& scope);

    struct Object {
        std::string busName;
        std::string path;
        // Read once for the life of this reference: an object keeps its role and its interfaces.
        mutable std::optional<int> role;
        mutable std::optional<std::vector<std::string>> interfaces;
    };
    bool hasInterface(std::string_view name) const;

    std::shared_ptr<const Object> m_object;
};

// The registry answers within kRegistryTimeoutMs: the accessibility bus runs (connects to it
// on first use).
bool reachable();
// The accessibility object of the application that process `pid` runs; empty when it has none.
Element applicationOf(pid_t pid);

}  // namespace vessik::accessibility
