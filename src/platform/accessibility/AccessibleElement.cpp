#include "platform/accessibility/AccessibleElement.h"

#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/accessibility/AccessibilityRoles.h"

namespace vessik::accessibility {

namespace {

// Owns one GError; every AT-SPI call reports through one and a set error means "no answer".
class Failure {
public:
    Failure() = default;
    Failure(const Failure&) = delete;
    Failure& operator=(const Failure&) = delete;
    ~Failure() {
        if (m_error) g_error_free(m_error);
    }
    GError** out() {
        if (m_error) g_clear_error(&m_error);
        return &m_error;
    }
    bool failed() const { return m_error != nullptr; }

private:
    GError* m_error = nullptr;
};

// A reference to an interface of an element, released when it goes.
template <typename T>
class Interface {
public:
    explicit Interface(T* object) : m_object(object) {}
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    ~Interface() {
        if (m_object) g_object_unref(m_object);
    }
    T* get() const { return m_object; }
    explicit operator bool() const { return m_object != nullptr; }

private:
    T* m_object;
};

std::optional<std::string> takeText(gchar* text, const Failure& failure) {
    if (failure.failed() || !text) {
        g_free(text);
        return std::nullopt;
    }
    std::string result(text);
    g_free(text);
    return result;
}

// Turns off libatspi's caches for the application that `accessible` belongs to: what another
// application answers may change at any moment and is read afresh every time.
void uncache(AtspiAccessible* accessible) {
    if (!accessible || !accessible->parent.app) return;
    accessible->parent.app->cache = ATSPI_CACHE_NONE;
}

bool isTextRole(int role) { return role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY; }
bool isStepperRole(int role) { return role == ATSPI_ROLE_SLIDER || role == ATSPI_ROLE_SCROLL_BAR; }
bool isToggleRole(int role) {
    return role == ATSPI_ROLE_CHECK_BOX || role == ATSPI_ROLE_TOGGLE_BUTTON || role == ATSPI_ROLE_RADIO_BUTTON ||
           role == ATSPI_ROLE_PAGE_TAB;
}
bool isStaticTextRole(int role) {
    return role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC || role == ATSPI_ROLE_CAPTION;
}
// Roles a toolkit gives its top-level objects.
bool mayBeTopLevel(int role) {
    return role == ATSPI_ROLE_FRAME || role == ATSPI_ROLE_WINDOW || role == ATSPI_ROLE_DIALOG ||
           role == ATSPI_ROLE_ALERT || role == ATSPI_ROLE_FILE_CHOOSER || role == ATSPI_ROLE_FILLER ||
           role == ATSPI_ROLE_PANEL;
}

}  // namespace

Element Element::adopt(AtspiAccessible* accessible) {
    uncache(accessible);
    return Element(accessible);
}

Element::Element(const Element& other) : m_accessible(other.m_accessible) {
    if (m_accessible) g_object_ref(m_accessible);
}

Element& Element::operator=(const Element& other) {
    if (this != &other) {
        Element copy(other);
        std::swap(m_accessible, copy.m_accessible);
    }
    return *this;
}

Element::Element(Element&& other) noexcept : m_accessible(std::exchange(other.m_accessible, nullptr)) {}

Element& Element::operator=(Element&& other) noexcept {
    std::swap(m_accessible, other.m_accessible);
    return *this;
}

Element::~Element() {
    if (m_accessible) g_object_unref(m_accessible);
}

bool Element::operator==(const Element& other) const {
    if (!m_accessible || !other.m_accessible) return m_accessible == other.m_accessible;
    if (m_accessible == other.m_accessible) return true;
    const auto* a = m_accessible->parent.app;
    const auto* b = other.m_accessible->parent.app;
    if (!a || !b || !a->bus_name || !b->bus_name || !m_accessible->parent.path || !other.m_accessible->parent.path) {
        return false;
    }
    return std::strcmp(a->bus_name, b->bus_name) == 0 &&
           std::strcmp(m_accessible->parent.path, other.m_accessible->parent.path) == 0;
}

std::optional<pid_t> Element::pid() const {
    if (!m_accessible) return std::nullopt;
    Failure failure;
    const guint pid = atspi_accessible_get_process_id(m_accessible, failure.out());
    if (failure.failed() || pid == 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::optional<int> Element::atspiRole() const {
    if (!m_accessible) return std::nullopt;
    Failure failure;
    const AtspiRole role = atspi_accessible_get_role(m_accessible, failure.out());
    if (failure.failed() || role == ATSPI_ROLE_INVALID) return std::nullopt;
    return static_cast<int>(role);
}

bool Element::topLevel() const {
    const auto parent = element("AXParent");
    return parent && parent->atspiRole() == ATSPI_ROLE_APPLICATION;
}

bool Element::hasState(int state) const {
    if (!m_accessible) return false;
    AtspiStateSet* states = atspi_accessible_get_state_set(m_accessible);
    if (!states) return false;
    const bool contained = atspi_state_set_contains(states, static_cast<AtspiStateType>(state));
    g_object_unref(states);
    return contained;
}

std::optional<Element::Roles> Element::roles() const {
    const auto role = atspiRole();
    if (!role) return std::nullopt;
    RoleFacts facts;
    facts.role = *role;
    facts.topLevel = mayBeTopLevel(*role) && topLevel();
    if (AtspiStateSet* states = atspi_accessible_get_state_set(m_accessible)) {
        facts.multiLine = atspi_state_set_contains(states, ATSPI_STATE_MULTI_LINE);
        facts.modal = atspi_state_set_contains(states, ATSPI_STATE_MODAL);
        g_object_unref(states);
    }
    return Roles{roleName(facts), subroleName(facts)};
}

std::optional<std::string> Element::string(std::string_view attribute) const {
    if (!m_accessible) return std::nullopt;
    Failure failure;
    if (attribute == "AXRole" || attribute == "AXSubrole") {
        const auto both = roles();
        if (!both) return std::nullopt;
        const std::string& name = attribute == "AXRole" ? both->role : both->subrole;
        if (name.empty()) return std::nullopt;
        return name;
    }
    if (attribute == "AXTitle") {
        // Static text carries its words as its value, not as a title.
        const auto role = atspiRole();
        if (!role || isStaticTextRole(*role)) return std::nullopt;
        return takeText(atspi_accessible_get_name(m_accessible, failure.out()), failure);
    }
    if (attribute == "AXDescription") {
        return takeText(atspi_accessible_get_description(m_accessible, failure.out()), failure);
    }
    if (attribute == "AXIdentifier") {
        return takeText(atspi_accessible_get_accessible_id(m_accessible, failure.out()), failure);
    }
    if (attribute == "AXHelp" || attribute == "AXPlaceholderValue") {
        const char* key = attribute == "AXHelp" ? "tooltip" : "placeholder-text";
        GHashTable* attributes = atspi_accessible_get_attributes(m_accessible, failure.out());
        if (failure.failed() || !attributes) return std::nullopt;
        std::optional<std::string> result;
        if (const auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key))) result = value;
        g_hash_table_unref(attributes);
        return result;
    }
    if (attribute == "AXOrientation") {
        if (hasState(ATSPI_STATE_HORIZONTAL)) return "AXHorizontalOrientation";
        if (hasState(ATSPI_STATE_VERTICAL)) return "AXVerticalOrientation";
        return std::nullopt;
    }
    if (attribute == "AXValue") {
        const auto role = atspiRole();
        if (!role) return std::nullopt;
        if (isTextRole(*role) || isStaticTextRole(*role) || *role == ATSPI_ROLE_PASSWORD_TEXT) {
            Interface<AtspiText> text(atspi_accessible_get_text_iface(m_accessible));
            if (!text) {
                if (isStaticTextRole(*role))
                    return takeText(atspi_accessible_get_name(m_accessible, failure.out()), failure);
                return std::nullopt;
            }
            const gint count = atspi_text_get_character_count(text.get(), failure.out());
            if (failure.failed()) return std::nullopt;
            return takeText(atspi_text_get_text(text.get(), 0, count, failure.out()), failure);
        }
    }
    return std::nullopt;
}

std::optional<double> Element::number(std::string_view attribute) const {
    if (!m_accessible) return std::nullopt;
    const auto role = atspiRole();
    if (!role) return std::nullopt;
    if (attribute == "AXValue" && isToggleRole(*role)) {
        if (hasState(ATSPI_STATE_INDETERMINATE)) return 2.0;
        return hasState(ATSPI_STATE_CHECKED) || (*role == ATSPI_ROLE_PAGE_TAB && hasState(ATSPI_STATE_SELECTED)) ? 1.0
                                                                                                                 : 0.0;
    }
    Interface<AtspiValue> value(atspi_accessible_get_value_iface(m_accessible));
    if (!value) return std::nullopt;
    Failure failure;
    double result = 0;
    if (attribute == "AXValue") {
        result = atspi_value_get_current_value(value.get(), failure.out());
    } else if (attribute == "AXMinValue") {
        result = atspi_value_get_minimum_value(value.get(), failure.out());
    } else if (attribute == "AXMaxValue") {
        result = atspi_value_get_maximum_value(value.get(), failure.out());
    } else {
        return std::nullopt;
    }
    if (failure.failed()) return std::nullopt;
    return result;
}

std::optional<bool> Element::boolean(std::string_view attribute) const {
    if (!m_accessible) return std::nullopt;
    AtspiStateSet* states = atspi_accessible_get_state_set(m_accessible);
    if (!states) return std::nullopt;
    std::optional<bool> result;
    // A state set the application could not deliver comes back empty, not even "defunct".
    GArray* all = atspi_state_set_get_states(states);
    const bool answered = all && all->len > 0;
    if (all) g_array_free(all, TRUE);
    if (answered) {
        if (attribute == "AXEnabled") {
            result = atspi_state_set_contains(states, ATSPI_STATE_ENABLED) &&
                     atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
        } else if (attribute == "AXFocused") {
            result = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
        } else if (attribute == "AXMinimized") {
            result = atspi_state_set_contains(states, ATSPI_STATE_ICONIFIED);
        }
    }
    g_object_unref(states);
    return result;
}

std::optional<Element> Element::element(std::string_view attribute) const {
    if (!m_accessible || attribute != "AXParent") return std::nullopt;
    Failure failure;
    AtspiAccessible* parent = atspi_accessible_get_parent(m_accessible, failure.out());
    if (failure.failed() || !parent) {
        if (parent) g_object_unref(parent);
        return std::nullopt;
    }
    return adopt(parent);
}

Children Element::children(std::string_view attribute, std::size_t limit) const {
    Children result;
    if (!m_accessible || (attribute != "AXChildren" && attribute != "AXWindows")) return result;
    Failure failure;
    const gint count = atspi_accessible_get_child_count(m_accessible, failure.out());
    if (failure.failed() || count < 1) return result;
    const std::size_t wanted = std::min(limit, static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < wanted; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(m_accessible, static_cast<gint>(i), failure.out());
        if (failure.failed() || !child) {
            if (child) g_object_unref(child);
            return {{}, true};
        }
        result.elements.push_back(adopt(child));
    }
    result.truncated = static_cast<std::size_t>(count) > limit;
    return result;
}

std::optional<std::vector<std::string>> Element::actionNames() const {
    if (!m_accessible) return std::nullopt;
    std::vector<std::string> names;
    Interface<AtspiAction> action(atspi_accessible_get_action_iface(m_accessible));
    if (!action) return names;
    Failure failure;
    const gint count = atspi_action_get_n_actions(action.get(), failure.out());
    if (failure.failed()) return std::nullopt;
    for (gint i = 0; i < count; ++i) {
        const auto name = takeText(atspi_action_get_action_name(action.get(), i, failure.out()), failure);
        if (!name) return std::nullopt;
        const std::string mapped = actionName(*name);
        if (!mapped.empty()) names.push_back(mapped);
    }
    return names;
}

std::optional<bool> Element::settable(std::string_view attribute) const {
    if (!m_accessible) return std::nullopt;
    const auto role = atspiRole();
    if (!role) return std::nullopt;
    if (attribute == "AXFocused") return hasState(ATSPI_STATE_FOCUSABLE);
    if (attribute != "AXValue") return false;
    if (isTextRole(*role)) {
        Interface<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible));
        return editable && hasState(ATSPI_STATE_EDITABLE);
    }
    if (isStepperRole(*role)) {
        Interface<AtspiValue> value(atspi_accessible_get_value_iface(m_accessible));
        return static_cast<bool>(value);
    }
    return false;
}

std::optional<Rect> Element::frame() const {
    if (!m_accessible) return std::nullopt;
    Interface<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible));
    if (!component) return std::nullopt;
    Failure failure;
    AtspiRect* extents = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, failure.out());
    if (failure.failed() || !extents) {
        if (extents) g_free(extents);
        return std::nullopt;
    }
    const Rect rect{double(extents->x), double(extents->y), double(extents->width), double(extents->height)};
    g_free(extents);
    return rect;
}

bool Element::perform(std::string_view wanted) const {
    if (!m_accessible) return false;
    Interface<AtspiAction> action(atspi_accessible_get_action_iface(m_accessible));
    if (!action) return false;
    Failure failure;
    const gint count = atspi_action_get_n_actions(action.get(), failure.out());
    if (failure.failed()) return false;
    for (gint i = 0; i < count; ++i) {
        const auto name = takeText(atspi_action_get_action_name(action.get(), i, failure.out()), failure);
        if (!name) return false;
        if (actionName(*name) != wanted) continue;
        const gboolean done = atspi_action_do_action(action.get(), i, failure.out());
        return !failure.failed() && done;
    }
    return false;
}

bool Element::setString(std::string_view attribute, const std::string& text) const {
    if (!m_accessible || attribute != "AXValue") return false;
    Interface<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(m_accessible));
    if (!editable) return false;
    Failure failure;
    const gboolean done = atspi_editable_text_set_text_contents(editable.get(), text.c_str(), failure.out());
    return !failure.failed() && done;
}

bool Element::setNumber(std::string_view attribute, double value) const {
    if (!m_accessible || attribute != "AXValue" || !std::isfinite(value)) return false;
    Interface<AtspiValue> current(atspi_accessible_get_value_iface(m_accessible));
    if (!current) return false;
    Failure failure;
    const gboolean done = atspi_value_set_current_value(current.get(), value, failure.out());
    return !failure.failed() && done;
}

bool Element::setBoolean(std::string_view attribute, bool value) const {
    if (!m_accessible || attribute != "AXFocused" || !value) return false;
    Interface<AtspiComponent> component(atspi_accessible_get_component_iface(m_accessible));
    if (!component) return false;
    Failure failure;
    const gboolean done = atspi_component_grab_focus(component.get(), failure.out());
    return !failure.failed() && done;
}

namespace {

// libatspi ends the process when it finds no accessibility bus, so the bus is looked for first,
// where libatspi looks: the address in the environment, else the session bus's launcher.
bool busAvailable() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return true;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!session) {
        dbus_error_free(&error);
        return false;
    }
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    bool found = false;
    if (DBusMessage* call =
            dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
        // Generous: the first call may start the bus.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, 5000, &error);
        const char* address = nullptr;
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID)) {
            found = address && *address;
        }
        if (reply) dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    dbus_error_free(&error);
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return found;
}

}  // namespace

void setUp() {
    static std::once_flag once;
    std::call_once(once, [] {
        atspi_init();
        // The time-out applies from an application's first moment too.
        atspi_set_timeout(kCallTimeoutMs, -1);
        AtspiAccessible* desktop = atspi_get_desktop(0);
        // Applications without a mask of their own take the desktop's.
        if (desktop) atspi_accessible_set_cache_mask(desktop, ATSPI_CACHE_NONE);
        if (desktop) g_object_unref(desktop);
    });
}

bool reachable() {
    static const bool available = busAvailable();
    if (!available) return false;
    setUp();
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return false;
    Failure failure;
    atspi_accessible_get_child_count(desktop, failure.out());
    g_object_unref(desktop);
    return !failure.failed();
}

Element applicationOf(pid_t pid) {
    if (!reachable()) return {};
    const Element desktop = Element::adopt(atspi_get_desktop(0));
    if (!desktop) return {};
    // Far more than any desktop runs; an application beyond it is not found.
    for (auto& application : desktop.children("AXChildren", 1024).elements) {
        if (application.pid() == pid) return application;
    }
    return {};
}

}  // namespace vessik::accessibility
