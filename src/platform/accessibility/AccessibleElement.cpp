/*
 * Reads and operates single elements of other applications over AT-SPI, with one or a few blocking
 * bus calls per question. Copies of an Element share one object with the bus name and path, and
 * with them the role and interface list once read, so another copy is spared those calls. Process
 * ids and toolkits are kept by bus name in two maps that live as long as the process. A toolkit
 * has to be learnt before it can be looked up, which relativeFrames sees to; its answer steers how
 * names are tidied and whether visibility needs a hit test.
 */
#include "platform/accessibility/AccessibleElement.h"

#include <atspi/atspi-constants.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "platform/accessibility/AccessibilityRoles.h"
#include "platform/accessibility/AccessibilityBus.h"
#include "platform/accessibility/ElementRules.h"

namespace vessik::accessibility {

namespace {

using namespace rules;

constexpr const char* kRegistry = "org.a11y.atspi.Registry";
// The path by which AT-SPI says "no object". The constructor turns it into an empty Element, so
// callers test the element and not the path.
constexpr const char* kNullPath = "/org/a11y/atspi/null";

// Process ids of application connections: a unique bus name is never given to another connection.
std::map<std::string, pid_t>& knownPids() {
    // Filled without a lock, so it relies on the main-thread rule of Element. Entries are not
    // removed when an application quits.
    static std::map<std::string, pid_t> pids;
    return pids;
}

std::map<std::string, Toolkit>& toolkits() {
    // A name without an entry was either not asked yet or gave no toolkit name; both cases are
    // asked again by the next learnToolkits.
    static std::map<std::string, Toolkit> known;
    return known;
}

// Counts capitals and demands a small letter or digit after each. "HistoryView" has two and
// passes; "Alarm" has one and fails; "GTK" fails at its first letter, "Add Clock" at the space.
bool classNameLike(const std::string& name) {
    // "GtkMenuButton", "AdwGizmo", "HistoryView": capitalised words run together, nothing else.
    if (name.size() < 2 || !std::isupper(static_cast<unsigned char>(name[0]))) return false;
    int words = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (std::isupper(c)) {
            // Every word has at least one small letter or digit after its capital.
            if (i + 1 >= name.size() || !(std::islower(static_cast<unsigned char>(name[i + 1])) ||
                                          std::isdigit(static_cast<unsigned char>(name[i + 1])))) {
                return false;
            }
            ++words;
        } else if (!std::islower(c) && !std::isdigit(c)) {
            return false;
        }
    }
    return words >= 2;
}

// GJS names a class it registers without a type name "Gjs_" and the class's own name(s):
// "Gjs_SidebarRow", "Gjs_CharactersView".
bool gjsClassName(const std::string& name) {
    // classNameLike can't catch these, since it rejects the underscore. The bare prefix is no
    // class name, and a capital must follow it; after that capital further underscores are
    // allowed, as in "Gjs_Outer_Inner".
    constexpr std::string_view prefix = "Gjs_";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    if (!std::isupper(static_cast<unsigned char>(name[prefix.size()]))) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// A label as shown: GTK's mnemonic underline taken out ("A_larm" reads "Alarm", "__" one "_").
std::string withoutMnemonic(std::string_view label) {
    std::string shown;
    for (std::size_t i = 0; i < label.size(); ++i) {
        // Steps over the underscore and takes the next character as it is, so the second of "__"
        // is kept. A lone underscore at the very end has nothing to mark and stays.
        if (label[i] == '_' && i + 1 < label.size()) ++i;
        shown.push_back(label[i]);
    }
    return shown;
}

}  // namespace

namespace rules {

// Queues both questions for each new name, sends them in one exchange and finds the replies by the
// indexes kept in `asked`. Names already known, empty or repeated in the list cost nothing.
void learnToolkits(const std::vector<std::string>& busNames) {
    auto& known = toolkits();
    bus::Batch batch;
    std::map<std::string, std::pair<std::size_t, std::size_t>> asked;
    for (const auto& name : busNames) {
        if (name.empty() || known.count(name) || asked.count(name)) continue;
        asked.emplace(name, std::make_pair(batch.property(name, kRootPath, "org.a11y.atspi.Application", "ToolkitName"),
                                           batch.property(name, kRootPath, "org.a11y.atspi.Application", "Version")));
    }
    // The usual way out once an application is known; relativeFrames calls this on each use and
    // counts on it being cheap.
    if (asked.empty()) return;
    batch.exchange();
    for (const auto& [name, index] : asked) {
        const auto toolkit = bus::stringReply(batch.reply(index.first));
        // Without a toolkit name nothing is stored, so a late application gets another chance. A
        // missing version is different: it is stored as major 0 and not asked again.
        if (!toolkit) continue;
        Toolkit facts;
        facts.gtk = *toolkit == "gtk" || *toolkit == "GTK";
        const auto version = bus::stringReply(batch.reply(index.second)).value_or("");
        // atoi stops at the first character that is no digit: "4.12.1" gives 4, and an empty
        // string gives 0.
        facts.major = std::atoi(version.c_str());
        known.emplace(name, facts);
    }
}

// Looks up only and sends nothing. Empty means "not known", which callers treat as neither GTK nor
// window-relative.
std::optional<Toolkit> knownToolkit(const std::string& busName) {
    const auto& known = toolkits();
    const auto found = known.find(busName);
    if (found == known.end()) return std::nullopt;
    return found->second;
}

// Tidies names only for toolkits with window-relative frames; others pass through untouched. An
// unread name stays nullopt, while a class name becomes an empty string, because the read itself
// succeeded.
std::optional<std::string> readableName(std::optional<std::string> name, bool windowRelative) {
    if (!name || !windowRelative) return name;
    if (classNameLike(*name) || gjsClassName(*name)) return std::string();
    // The label given twice, the first time as written with its mnemonic: "Start Start",
    // "_Add World Clock Add World Clock".
    for (std::size_t space = name->find(' '); space != std::string::npos; space = name->find(' ', space + 1)) {
        // Tries each space as the seam between the two copies. For "_Add World Clock Add World
        // Clock" the first two seams leave a second part longer than the first and are passed
        // over; the third compares 16 characters with 15, and without its underscore the first
        // part equals the second.
        const std::string_view first(name->data(), space);
        const std::string_view second(name->data() + space + 1, name->size() - space - 1);
        if (!second.empty() && second.size() <= first.size() && withoutMnemonic(first) == second) {
            // Copied out, because both views point into `name`, which ends with this call.
            return std::string(second);
        }
    }
    return name;
}

}  // namespace rules

Element::Element(std::string busName, std::string path) {
    if (busName.empty() || path.empty() || path == kNullPath) return;
    m_object = std::make_shared<const Object>(Object{std::move(busName), std::move(path), std::nullopt, std::nullopt});
}

// With at least one side empty the pointers are compared, so two empty elements are equal and an
// empty one never equals a real one. The remembered role and interfaces play no part.
bool Element::operator==(const Element& other) const {
    if (!m_object || !other.m_object) return m_object == other.m_object;
    return m_object->busName == other.m_object->busName && m_object->path == other.m_object->path;
}

const std::string& Element::busName() const {
    // Gives an empty element something to return a reference to. For a real element the reference
    // lasts only while some copy still holds the shared object.
    static const std::string none;
    return m_object ? m_object->busName : none;
}

const std::string& Element::path() const {
    static const std::string none;
    return m_object ? m_object->path : none;
}

std::optional<pid_t> Element::pid() const {
    if (!m_object) return std::nullopt;
    auto& pids = knownPids();
    if (const auto known = pids.find(m_object->busName); known != pids.end()) return known->second;
    const auto pid = bus::connectionPid(m_object->busName);
    // Neither a failure nor a zero is stored, so the next call asks the bus again.
    if (!pid || *pid == 0) return std::nullopt;
    pids.emplace(m_object->busName, static_cast<pid_t>(*pid));
    return static_cast<pid_t>(*pid);
}

std::optional<int> Element::atspiRole() const {
    if (!m_object) return std::nullopt;
    if (m_object->role) return m_object->role;
    const auto role = bus::unsignedCall(busName(), path(), kAccessible, "GetRole");
    // An invalid role counts as unread. Storing it would fix the wrong answer for the life of this
    // object, since a remembered role is not asked again.
    if (!role || *role == ATSPI_ROLE_INVALID) return std::nullopt;
    m_object->role = static_cast<int>(*role);
    return m_object->role;
}

std::optional<std::uint64_t> Element::states() const {
    if (!m_object) return std::nullopt;
    // Not remembered, unlike the role: focus, visibility and the like change while the element
    // lives.
    return bus::stateCall(busName(), path());
}

bool Element::hasInterface(std::string_view name) const {
    if (!m_object) return false;
    if (!m_object->interfaces) {
        m_object->interfaces = bus::stringsCall(busName(), path(), kAccessible, "GetInterfaces");
        // A failed read looks to the caller like a missing interface, but is not stored. A list
        // that was read, even an empty one, is kept and not asked again.
        if (!m_object->interfaces) return false;
    }
    for (const auto& interface : *m_object->interfaces) {
        if (interface == name) return true;
    }
    return false;
}

std::optional<Element::Roles> Element::roles() const {
    if (!m_object) return std::nullopt;
    // One round trip for what decides the names.
    const auto read = bus::elementFacts(busName(), path(), !m_object->role);
    // Stored before the parent and states are checked, so a reply that lacks those still saves
    // asking for the role next time.
    if (!m_object->role) {
        if (!read.role || *read.role == ATSPI_ROLE_INVALID) return std::nullopt;
        m_object->role = static_cast<int>(*read.role);
    }
    // Without its parent or states (a busy application's reply ran into the time-out) the names
    // are unknown, not those of an element inside a window.
    if (!read.parent || !read.states) return std::nullopt;
    RoleFacts facts;
    facts.role = *m_object->role;
    // Every application object sits at the root path of its own connection.
    facts.topLevel = read.parent && read.parent->first == busName() && read.parent->second == kRootPath;
    if (read.states) {
        facts.multiLine = stateSet(*read.states, ATSPI_STATE_MULTI_LINE);
        facts.modal = stateSet(*read.states, ATSPI_STATE_MODAL);
    }
    return Roles{roleName(facts), subroleName(facts)};
}

// Shared with Reading, so that both give names alike. Whatever is not "AXRole" is answered with
// the subrole, so callers check the attribute first.
std::optional<std::string> Element::roleAttribute(std::string_view attribute, const std::optional<Roles>& both) {
    if (!both) return std::nullopt;
    const std::string& name = attribute == "AXRole" ? both->role : both->subrole;
    if (name.empty()) return std::nullopt;
    return name;
}

std::optional<std::string> Element::string(std::string_view attribute) const {
    if (!m_object) return std::nullopt;
    if (attribute == "AXRole" || attribute == "AXSubrole") return roleAttribute(attribute, roles());
    if (attribute == "AXTitle") {
        // Static text carries its words as its value, not as a title.
        const auto role = atspiRole();
        // An unreadable role gives no title either, since the element might be static text.
        if (!role || isStaticTextRole(*role)) return std::nullopt;
        return readableName(bus::stringProperty(busName(), path(), kAccessible, "Name"), relativeFrames());
    }
    if (attribute == "AXDescription") return bus::stringProperty(busName(), path(), kAccessible, "Description");
    if (attribute == "AXIdentifier") return bus::stringProperty(busName(), path(), kAccessible, "AccessibleId");
    if (attribute == "AXHelp" || attribute == "AXPlaceholderValue") {
        const auto attributes = bus::attributesCall(busName(), path());
        if (!attributes) return std::nullopt;
        // AT-SPI hands over all object attributes in one map; the two AX names differ only in the
        // key looked up here.
        const auto found = attributes->find(attribute == "AXHelp" ? "tooltip" : "placeholder-text");
        if (found == attributes->end()) return std::nullopt;
        return found->second;
    }
    if (attribute == "AXOrientation") {
        const auto bits = states();
        if (!bits) return std::nullopt;
        // Horizontal is tested first and wins should both bits be set.
        if (stateSet(*bits, ATSPI_STATE_HORIZONTAL)) return "AXHorizontalOrientation";
        if (stateSet(*bits, ATSPI_STATE_VERTICAL)) return "AXVerticalOrientation";
        return std::nullopt;
    }
    if (attribute == "AXValue") {
        const auto role = atspiRole();
        if (!role) return std::nullopt;
        if (isTextRole(*role) || isStaticTextRole(*role) || *role == ATSPI_ROLE_PASSWORD_TEXT) {
            // Static text without the Text interface still has words, in its name, and those
            // become its value. A text or password field without it has no readable value, and its
            // name is not offered as one.
            if (!hasInterface("org.a11y.atspi.Text")) {
                if (isStaticTextRole(*role)) return bus::stringProperty(busName(), path(), kAccessible, "Name");
                return std::nullopt;
            }
            return bus::wholeText(busName(), path());
        }
    }
    return std::nullopt;
}

std::optional<double> Element::number(std::string_view attribute) const {
    if (!m_object) return std::nullopt;
    const auto role = atspiRole();
    if (!role) return std::nullopt;
    // A toggle's value comes from its state bits, so it needs no Value interface. Its minimum and
    // maximum still go the ordinary way below.
    if (attribute == "AXValue" && isToggleRole(*role)) {
        const auto bits = states();
        if (!bits) return std::nullopt;
        return toggleNumber(*role, *bits);
    }
    const char* property = attribute == "AXValue"      ? "CurrentValue"
                           : attribute == "AXMinValue" ? "MinimumValue"
                           : attribute == "AXMaxValue" ? "MaximumValue"
                                                       : nullptr;
    if (!property || !hasInterface("org.a11y.atspi.Value")) return std::nullopt;
    return bus::doubleProperty(busName(), path(), "org.a11y.atspi.Value", property);
}

std::optional<bool> Element::boolean(std::string_view attribute) const {
    const auto bits = states();
    // An empty state set is treated like a failed read. Otherwise each question below would get an
    // answer drawn from no facts at all.
    if (!bits || *bits == 0) return std::nullopt;
    if (attribute == "AXEnabled") return usable(*bits);
    if (attribute == "AXFocused") return stateSet(*bits, ATSPI_STATE_FOCUSED);
    if (attribute == "AXMinimized") return stateSet(*bits, ATSPI_STATE_ICONIFIED);
    if (attribute == "AXMain") return stateSet(*bits, ATSPI_STATE_ACTIVE);
    return std::nullopt;
}

std::optional<Element> Element::element(std::string_view attribute) const {
    if (!m_object || attribute != "AXParent") return std::nullopt;
    auto parent = bus::referenceProperty(busName(), path(), kAccessible, "Parent");
    if (!parent) return std::nullopt;
    Element found(std::move(parent->first), std::move(parent->second));
    // A null parent reference has become an empty Element in the constructor and is reported as no
    // parent.
    if (!found) return std::nullopt;
    return found;
}

Children Element::children(std::string_view attribute, std::size_t limit) const {
    Children result;
    if (!m_object || (attribute != "AXChildren" && attribute != "AXWindows")) return result;
    const auto count = bus::intProperty(busName(), path(), kAccessible, "ChildCount");
    if (!count || *count < 1) return result;
    const std::size_t total = static_cast<std::size_t>(*count);
    // With 1500 children and a limit of 1024 this is true, the whole-list call is skipped and only
    // the first 1024 are asked for by index.
    result.truncated = total > limit;
    std::optional<std::vector<bus::Reference>> references;
    if (total <= limit) {
        // One call for the whole list; it must be the list just counted.
        references = bus::referencesCall(busName(), path(), kAccessible, "GetChildren");
        // Children can come or go between the count and the list. A list of another length is
        // dropped and the children are fetched by index instead.
        if (references && references->size() != total) references.reset();
    }
    if (!references) references = bus::childrenAt(busName(), path(), std::min(limit, total));
    if (!references) return {{}, true};
    for (auto& [name, path] : *references) {
        Element child(std::move(name), std::move(path));
        // One null child gives up the whole list and marks it truncated, so that callers don't
        // take a list with a gap for a complete one.
        if (!child) return {{}, true};
        result.elements.push_back(std::move(child));
    }
    return result;
}

std::optional<std::vector<std::string>> Element::actionNames() const {
    if (!m_object) return std::nullopt;
    std::vector<std::string> names;
    if (!hasInterface("org.a11y.atspi.Action")) return names;
    const auto all = bus::actionNames(busName(), path());
    if (!all) return std::nullopt;
    for (const auto& name : *all) {
        // Names without a counterpart are dropped, so positions in this result are not AT-SPI's
        // action indexes. perform therefore walks the raw list again.
        std::string mapped = actionName(name);
        if (!mapped.empty()) names.push_back(std::move(mapped));
    }
    return names;
}

std::optional<bool> Element::settable(std::string_view attribute) const {
    if (!m_object) return std::nullopt;
    const auto role = atspiRole();
    if (!role) return std::nullopt;
    if (attribute == "AXFocused") {
        const auto bits = states();
        return bits && stateSet(*bits, ATSPI_STATE_FOCUSABLE);
    }
    if (attribute != "AXValue") return false;
    if (isTextRole(*role)) {
        // Editing takes both the interface and the editable state; a read-only field may offer the
        // one without the other.
        if (!hasInterface("org.a11y.atspi.EditableText")) return false;
        const auto bits = states();
        return bits && stateSet(*bits, ATSPI_STATE_EDITABLE);
    }
    if (isStepperRole(*role)) return hasInterface("org.a11y.atspi.Value");
    return false;
}

bool Element::relativeFrames() const {
    if (!m_object) return false;
    // Costs a round trip only until the toolkit is known. While it stays unknown the answer is
    // false, and frames are taken as screen coordinates.
    learnToolkits({busName()});
    const auto toolkit = knownToolkit(busName());
    return toolkit && toolkit->windowRelative();
}

std::optional<bool> Element::shown(const std::optional<Rect>& area) const {
    if (!m_object) return std::nullopt;
    const bool relative = relativeFrames();
    // States, interfaces and place at once: a scope check asks this of every ancestor.
    bus::Batch batch;
    const std::size_t states = batch.call(busName(), path(), kAccessible, "GetState");
    // The 0 is only a filler: the reply at this index is read under the same condition, that no
    // interfaces are remembered yet.
    const std::size_t interfaces =
        m_object->interfaces ? 0 : batch.call(busName(), path(), kAccessible, "GetInterfaces");
    // Asked before it is known whether the element has a Component interface; the reply is used
    // only if it does.
    const std::size_t extents = batch.extents(busName(), path());
    batch.exchange();
    const auto bits = bus::statesReply(batch.reply(states));
    if (!bits) return std::nullopt;
    // Has to come before hasInterface, which would otherwise send a call of its own for the same
    // list.
    if (!m_object->interfaces) m_object->interfaces = bus::stringsReply(batch.reply(interfaces));
    const bool component = hasInterface("org.a11y.atspi.Component");
    std::optional<Rect> place;
    if (component) place = bus::extentsReply(batch.reply(extents));
    std::optional<bool> hit;
    // The hit test needs the place just read, so it can't join the batch. It is made only for
    // window-relative toolkits and a usable place; otherwise `hit` stays empty and rules::shown
    // decides without it.
    if (relative && place && placed(*place, area)) {
        const auto [x, y] = middle(*place);
        hit = bus::contains(busName(), path(), x, y);
    }
    return rules::shown(*bits, relative, component, place, hit, area);
}

std::optional<Rect> Element::frame() const {
    if (!m_object) return std::nullopt;
    return bus::extents(busName(), path());
}

bool Element::perform(std::string_view wanted) const {
    if (!m_object || !hasInterface("org.a11y.atspi.Action")) return false;
    const auto all = bus::actionNames(busName(), path());
    if (!all) return false;
    for (std::size_t i = 0; i < all->size(); ++i) {
        if (actionName((*all)[i]) != wanted) continue;
        // The index counts in AT-SPI's own list. If the first action has no counterpart and the
        // second is the wanted one, 1 is sent, although actionNames lists it at 0. Of several
        // matches the first is performed.
        return bus::doAction(busName(), path(), static_cast<int>(i));
    }
    return false;
}

bool Element::setString(std::string_view attribute, const std::string& text) const {
    // Asks for the interface only, not for the role or the editable state; settable is the one
    // that looks at those.
    if (!m_object || attribute != "AXValue" || !hasInterface("org.a11y.atspi.EditableText")) return false;
    return bus::setText(busName(), path(), text);
}

bool Element::setNumber(std::string_view attribute, double value) const {
    // NaN and infinity are refused before anything is sent. The value is not compared with the
    // element's minimum and maximum.
    if (!m_object || attribute != "AXValue" || !std::isfinite(value)) return false;
    if (!hasInterface("org.a11y.atspi.Value")) return false;
    return bus::setDoubleProperty(busName(), path(), "org.a11y.atspi.Value", "CurrentValue", value);
}

bool Element::setBoolean(std::string_view attribute, bool value) const {
    // Focus can be taken but not given back: grabbing it is the one request made here, so false is
    // refused.
    if (!m_object || attribute != "AXFocused" || !value) return false;
    if (!hasInterface("org.a11y.atspi.Component")) return false;
    return bus::grabFocus(busName(), path());
}

bool reachable() {
    if (!bus::connected()) return false;
    // The count itself doesn't matter, only that the registry answered, even with 0. It gets the
    // longer registry time-out.
    return bus::intProperty(kRegistry, kRootPath, kAccessible, "ChildCount", kRegistryTimeoutMs).has_value();
}

Element applicationOf(pid_t pid) {
    if (!reachable()) return {};
    const Element desktop(kRegistry, kRootPath);
    // Far more than any desktop runs; an application beyond it is not found.
    for (auto& application : desktop.children("AXChildren", 1024).elements) {
        // An unreadable process id is an empty optional, which equals no pid, so that application
        // is passed over.
        if (application.pid() == pid) return application;
    }
    // Also reached when the desktop's list could not be read, so an empty answer doesn't prove
    // that the process has no accessibility object.
    return {};
}

}  // namespace vessik::accessibility
