/*
 * Talks to applications over the accessibility bus with blocking D-Bus calls on one private
 * connection, opened at first use and shared by the whole process. A call is built by newCall(),
 * sent and awaited by exchange(), and its reply is handed to a decoder such as stringReply().
 * Failures travel as empty messages: a call that could not be built, an error reply and a time-out
 * all leave a null reply in that call's place. Batch and the functions that build several calls
 * put them through one exchange, so they share a single deadline.
 */
#include "platform/accessibility/AccessibilityBus.h"

#include <dbus/dbus.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>

namespace vessik::accessibility::bus {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The accessibility bus's address where libatspi would find it: the environment, else the
// session bus's launcher (which starts the bus on demand).
std::string busAddress() {
    if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) return address;
    DBusError error;
    dbus_error_init(&error);
    // A private connection can be closed below without touching the session connection that other
    // code in the process may share through libdbus.
    DBusConnection* session = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!session) {
        dbus_error_free(&error);
        return {};
    }
    // libdbus makes the process exit when a connection from dbus_bus_get_private() is lost, unless
    // this is turned off.
    dbus_connection_set_exit_on_disconnect(session, FALSE);
    std::string found;
    if (DBusMessage* call =
            dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress")) {
        // Generous: the first call may start the bus.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(session, call, 5000, &error);
        const char* address = nullptr;
        if (reply && dbus_message_get_args(reply, &error, DBUS_TYPE_STRING, &address, DBUS_TYPE_INVALID) && address) {
            // The address points into the reply's memory, so it is copied before the reply is
            // released.
            found = address;
        }
        if (reply) dbus_message_unref(reply);
        dbus_message_unref(call);
    }
    dbus_error_free(&error);
    // A private connection must be closed before its last reference is dropped; unref alone is not
    // enough.
    dbus_connection_close(session);
    dbus_connection_unref(session);
    return found;
}

// Returns a registered connection that the caller owns, or null when there is no address, no
// connection or no registration. It blocks, and the address lookup alone may take up to five
// seconds.
DBusConnection* openConnection() {
    const std::string address = busAddress();
    if (address.empty()) return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
    if (!connection) {
        dbus_error_free(&error);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    // A connection opened by address has not yet said Hello to the bus. Registering does that and
    // obtains the unique name, without which the bus would not route method calls.
    if (!dbus_bus_register(connection, &error)) {
        dbus_error_free(&error);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return nullptr;
    }
    return connection;
}

// Opened once and kept until the process ends. A null result is kept as well, so a failed opening
// is not tried again.
DBusConnection* connection() {
    static DBusConnection* const opened = openConnection();
    return opened;
}

Message newCall(const std::string& busName, const std::string& path, const char* interface, const char* method) {
    // libdbus treats a malformed name or path as a programming error and may abort, so these
    // run-time values are checked first. The interface and method are not checked and must be well
    // formed.
    if (!dbus_validate_bus_name(busName.c_str(), nullptr) || !dbus_validate_path(path.c_str(), nullptr)) return {};
    return Message(dbus_message_new_method_call(busName.c_str(), path.c_str(), interface, method));
}

using Arguments = std::function<bool(DBusMessageIter*)>;

// Runs the arguments function before returning, so the lambdas passed in may capture locals by
// reference. It is skipped when the call itself could not be made.
Message newCall(const std::string& busName, const std::string& path, const char* interface, const char* method,
                const Arguments& arguments) {
    Message call = newCall(busName, path, interface, method);
    if (!call || !arguments) return call;
    DBusMessageIter iter;
    dbus_message_iter_init_append(call.get(), &iter);
    // An append fails when memory runs out; the half-filled message is then dropped, not sent.
    if (!arguments(&iter)) return {};
    return call;
}

// Sends every call before waiting for any reply, then waits for all of them against one
// deadline: n calls cost one time-out at most, not n (a pending call's own wait would start
// afresh for each). Only replies to these calls are taken off the connection; everything else
// is dropped unread and nothing is dispatched.
std::vector<Message> exchange(std::vector<Message> calls, int timeoutMs = kCallTimeoutMs) {
    // One slot per call, in the same order, null until a proper return arrives. Callers index into
    // it without checking its size, so even the early return below has to give the full length.
    std::vector<Message> replies(calls.size());
    DBusConnection* bus = connection();
    if (!bus || !dbus_connection_get_is_connected(bus)) return replies;
    // Replies may come in any order; the serial given at sending leads each one back to its slot.
    // As messages with unknown serials are dropped, two exchanges must not overlap on this
    // connection: one would discard the other's replies.
    std::map<dbus_uint32_t, std::size_t> awaited;  // serial to index
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // A call that could not be built is not sent or awaited, and its slot stays null.
        if (!calls[i]) continue;
        dbus_uint32_t serial = 0;
        if (dbus_connection_send(bus, calls[i].get(), &serial)) awaited.emplace(serial, i);
    }
    // One deadline for all calls, taken after the last is queued: ten calls to a hung application
    // wait timeoutMs in total, not ten times that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!awaited.empty()) {
        while (DBusMessage* message = dbus_connection_pop_message(bus)) {
            // Takes over the popped reference, so each path out of this loop body releases the
            // message or moves it into a slot.
            Message owned(message);
            const int type = dbus_message_get_type(message);
            if (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR) continue;
            const auto found = awaited.find(dbus_message_get_reply_serial(message));
            if (found == awaited.end()) continue;  // late, for a call already given up
            // An error reply leaves the slot null, yet its serial is still erased, so a refused
            // call ends the wait at once instead of running into the deadline.
            if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN) replies[found->second] = std::move(owned);
            awaited.erase(found);
        }
        if (awaited.empty()) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions: with 250.7 ms left, left is 250 and the wait of 251 covers the
        // rest. Less than one whole millisecond counts as expired.
        if (left.count() <= 0) break;
        // Reads and writes only; false once the connection is gone.
        if (!dbus_connection_read_write(bus, static_cast<int>(left.count()) + 1)) break;
    }
    return replies;
}

Message exchange(Message call, int timeoutMs = kCallTimeoutMs) {
    std::vector<Message> calls;
    calls.push_back(std::move(call));
    // front() is valid because exchange() returns one slot per call, here exactly one, even
    // without a connection.
    return std::move(exchange(std::move(calls), timeoutMs).front());
}

Message getProperty(const std::string& busName, const std::string& path, const char* interface, const char* property,
                    int timeoutMs = kCallTimeoutMs) {
    return exchange(newCall(busName, path, kProperties, "Get",
                            [&](DBusMessageIter* iter) {
                                // For a string, libdbus wants the address of the char pointer, not
                                // the pointer itself, and copies the characters into the message.
                                return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &interface) &&
                                       dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &property);
                            }),
                    timeoutMs);
}

Message containsCall(const std::string& busName, const std::string& path, int x, int y) {
    // libdbus reads exactly 32 bits from the address given, so the ints are first copied into its
    // own fixed-width types.
    const dbus_int32_t across = x, down = y;
    const dbus_uint32_t window = 1;  // ATSPI_COORD_TYPE_WINDOW
    return newCall(busName, path, "org.a11y.atspi.Component", "Contains", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &across) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &down) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &window);
    });
}

// True only on a reply of true: a failed or odd reply is no confirmation.
bool confirmed(Message reply) { return booleanReply(reply.get()) == true; }

}  // namespace

void MessageUnref::operator()(DBusMessage* message) const { dbus_message_unref(message); }

// The index returned is the one to pass to reply(). A call that could not be built is added too,
// so it uses up an index and later yields a null reply.
std::size_t Batch::add(Message call) {
    m_calls.push_back(std::move(call));
    return m_calls.size() - 1;
}

std::size_t Batch::call(const std::string& busName, const std::string& path, const char* interface,
                        const char* method) {
    return add(newCall(busName, path, interface, method));
}

std::size_t Batch::property(const std::string& busName, const std::string& path, const char* interface,
                            const char* property) {
    return add(newCall(busName, path, kProperties, "Get", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &interface) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &property);
    }));
}

// Fetches all properties of the interface in one reply, where property() costs a call for each.
std::size_t Batch::allProperties(const std::string& busName, const std::string& path, const char* interface) {
    return add(newCall(busName, path, kProperties, "GetAll", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &interface);
    }));
}

std::size_t Batch::childAt(const std::string& busName, const std::string& path, int index) {
    // The copy gives libdbus a 32-bit value to take the address of; the index is sent as given,
    // without a range check.
    const dbus_int32_t which = index;
    return add(newCall(busName, path, "org.a11y.atspi.Accessible", "GetChildAtIndex", [which](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &which);
    }));
}

std::size_t Batch::text(const std::string& busName, const std::string& path, int start, int end) {
    // Offsets count characters, not bytes, and the text returned stops before end.
    const dbus_int32_t from = start, to = end;
    return add(newCall(busName, path, "org.a11y.atspi.Text", "GetText", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &from) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &to);
    }));
}

std::size_t Batch::extents(const std::string& busName, const std::string& path) {
    // Coordinate type 0 asks for positions relative to the screen, whereas contains() sends window
    // coordinates, so a point taken from these extents cannot be passed to it unconverted.
    const dbus_uint32_t screen = 0;
    return add(newCall(busName, path, "org.a11y.atspi.Component", "GetExtents", [screen](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &screen);
    }));
}

std::size_t Batch::contains(const std::string& busName, const std::string& path, int x, int y) {
    return add(containsCall(busName, path, x, y));
}

// Sends just the calls added since the last exchange and may be repeated. After three calls and an
// exchange, m_sent is 3; two more calls then go out as 3 and 4, and their replies land at those
// indices.
void Batch::exchange() {
    if (m_sent == m_calls.size()) return;
    // Moves the messages out but leaves their emptied slots in m_calls, so the indices already
    // handed out keep their meaning.
    std::vector<Message> calls(std::make_move_iterator(m_calls.begin() + static_cast<std::ptrdiff_t>(m_sent)),
                               std::make_move_iterator(m_calls.end()));
    m_sent = m_calls.size();
    // The qualifier is needed: inside the class, plain exchange names this method and hides the
    // free function.
    for (auto& reply : bus::exchange(std::move(calls))) m_replies.push_back(std::move(reply));
}

// Null stands for a call not yet exchanged, an index out of range or a failed call alike. The
// message stays owned by the batch, so callers must not unref it.
DBusMessage* Batch::reply(std::size_t index) const {
    return index < m_replies.size() ? m_replies[index].get() : nullptr;
}

// The first use in the process opens the connection, so even this question can block.
bool connected() {
    DBusConnection* bus = connection();
    return bus && dbus_connection_get_is_connected(bus);
}

std::optional<std::uint32_t> connectionPid(const std::string& busName) {
    const char* name = busName.c_str();
    // This goes to the bus daemon itself, which knows the process behind each name, so the
    // application need not respond.
    auto reply = exchange(newCall(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        [name](DBusMessageIter* iter) { return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &name); }));
    return unsignedReply(reply.get());
}

std::optional<std::uint32_t> unsignedCall(const std::string& busName, const std::string& path, const char* interface,
                                          const char* method) {
    auto reply = exchange(newCall(busName, path, interface, method));
    return unsignedReply(reply.get());
}

std::optional<std::vector<std::string>> stringsCall(const std::string& busName, const std::string& path,
                                                    const char* interface, const char* method) {
    auto reply = exchange(newCall(busName, path, interface, method));
    return stringsReply(reply.get());
}

std::optional<std::vector<Reference>> referencesCall(const std::string& busName, const std::string& path,
                                                     const char* interface, const char* method) {
    auto reply = exchange(newCall(busName, path, interface, method));
    return referencesReply(reply.get());
}

std::optional<std::uint64_t> stateCall(const std::string& busName, const std::string& path) {
    return statesReply(exchange(newCall(busName, path, "org.a11y.atspi.Accessible", "GetState")).get());
}

// Asks for the parent, the states and, if wanted, the role in one exchange, so a hung application
// costs one time-out. Each fact is decoded from its own reply, and one failed call does not
// discard the others.
ElementFacts elementFacts(const std::string& busName, const std::string& path, bool withRole) {
    const char* interface = "org.a11y.atspi.Accessible";
    const char* property = "Parent";
    std::vector<Message> calls;
    calls.push_back(newCall(busName, path, kProperties, "Get", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &interface) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &property);
    }));
    calls.push_back(newCall(busName, path, interface, "GetState"));
    if (withRole) calls.push_back(newCall(busName, path, interface, "GetRole"));
    auto replies = exchange(std::move(calls));
    ElementFacts facts;
    // The indices follow the order of the push_back calls above; slot 2 exists only when withRole
    // is set.
    facts.parent = referenceReply(replies[0].get());
    facts.states = statesReply(replies[1].get());
    if (withRole) facts.role = unsignedReply(replies[2].get());
    return facts;
}

std::optional<std::map<std::string, std::string>> attributesCall(const std::string& busName, const std::string& path) {
    auto reply = exchange(newCall(busName, path, "org.a11y.atspi.Accessible", "GetAttributes"));
    return attributesReply(reply.get());
}

std::optional<std::string> stringProperty(const std::string& busName, const std::string& path, const char* interface,
                                          const char* property) {
    return stringReply(getProperty(busName, path, interface, property).get());
}

std::optional<std::int32_t> intProperty(const std::string& busName, const std::string& path, const char* interface,
                                        const char* property, int timeoutMs) {
    return intReply(getProperty(busName, path, interface, property, timeoutMs).get());
}

std::optional<double> doubleProperty(const std::string& busName, const std::string& path, const char* interface,
                                     const char* property) {
    return doubleReply(getProperty(busName, path, interface, property).get());
}

std::optional<Reference> referenceProperty(const std::string& busName, const std::string& path, const char* interface,
                                           const char* property) {
    return referenceReply(getProperty(busName, path, interface, property).get());
}

bool setDoubleProperty(const std::string& busName, const std::string& path, const char* interface, const char* property,
                       double value) {
    auto reply = exchange(newCall(busName, path, kProperties, "Set", [&](DBusMessageIter* iter) {
        DBusMessageIter variant;
        // Set takes its value inside a variant, whose signature "d" must match the double
        // appended. The variant has to be closed before the message is complete, and the chain
        // stops at the first failed append, so the call is dropped.
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &interface) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &property) &&
               dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "d", &variant) &&
               dbus_message_iter_append_basic(&variant, DBUS_TYPE_DOUBLE, &value) &&
               dbus_message_iter_close_container(iter, &variant);
    }));
    // Set returns no value, so any proper return counts as success. It shows that the application
    // accepted the call, not that the property now holds this value.
    return reply != nullptr;
}

// All or nothing: if child 1 of 3 gives no reference, the result is empty rather than a list of
// two in which child 2 has moved to index 1. A count of zero gives an empty list without sending
// anything.
std::optional<std::vector<Reference>> childrenAt(const std::string& busName, const std::string& path,
                                                 std::size_t count) {
    std::vector<Message> calls;
    for (std::size_t i = 0; i < count; ++i) {
        const dbus_int32_t index = static_cast<dbus_int32_t>(i);
        calls.push_back(newCall(
            busName, path, "org.a11y.atspi.Accessible", "GetChildAtIndex",
            [index](DBusMessageIter* iter) { return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &index); }));
    }
    std::vector<Reference> children;
    for (auto& reply : exchange(std::move(calls))) {
        auto child = referenceReply(reply.get());
        if (!child) return std::nullopt;
        children.push_back(std::move(*child));
    }
    return children;
}

std::optional<std::string> wholeText(const std::string& busName, const std::string& path) {
    // GetText needs an end offset, so the length is read first in an exchange of its own; the
    // whole may therefore take two time-outs.
    const auto count = intProperty(busName, path, "org.a11y.atspi.Text", "CharacterCount");
    if (!count || *count < 0) return std::nullopt;
    const dbus_int32_t start = 0, end = *count;
    auto reply = exchange(newCall(busName, path, "org.a11y.atspi.Text", "GetText", [&](DBusMessageIter* iter) {
        return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &start) &&
               dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &end);
    }));
    return stringReply(reply.get());
}

std::optional<std::vector<std::string>> actionNames(const std::string& busName, const std::string& path) {
    auto reply = exchange(newCall(busName, path, "org.a11y.atspi.Action", "GetActions"));
    return actionNamesReply(reply.get());
}

// The index counts from zero in the order in which GetActions lists the actions. An application
// that does not answer in time gives false, though it may still carry out the action.
bool doAction(const std::string& busName, const std::string& path, int index) {
    const dbus_int32_t which = index;
    return confirmed(
        exchange(newCall(busName, path, "org.a11y.atspi.Action", "DoAction", [which](DBusMessageIter* iter) {
            return dbus_message_iter_append_basic(iter, DBUS_TYPE_INT32, &which);
        })));
}

bool setText(const std::string& busName, const std::string& path, const std::string& text) {
    const char* contents = text.c_str();
    // D-Bus strings must be valid UTF-8, and libdbus treats anything else as a programming error,
    // so bad text is refused before a message is built.
    if (!dbus_validate_utf8(contents, nullptr)) return false;
    return confirmed(exchange(
        newCall(busName, path, "org.a11y.atspi.EditableText", "SetTextContents", [contents](DBusMessageIter* iter) {
            return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &contents);
        })));
}

bool grabFocus(const std::string& busName, const std::string& path) {
    return confirmed(exchange(newCall(busName, path, "org.a11y.atspi.Component", "GrabFocus")));
}

// A single call in screen coordinates; for many elements Batch::extents() spares a round trip for
// each.
std::optional<Rect> extents(const std::string& busName, const std::string& path) {
    const dbus_uint32_t screen = 0;
    auto reply =
        exchange(newCall(busName, path, "org.a11y.atspi.Component", "GetExtents", [screen](DBusMessageIter* iter) {
            return dbus_message_iter_append_basic(iter, DBUS_TYPE_UINT32, &screen);
        }));
    return extentsReply(reply.get());
}

// The point is in window coordinates. Unlike the functions that use confirmed(), this keeps a
// missing answer apart from a reply of false.
std::optional<bool> contains(const std::string& busName, const std::string& path, int x, int y) {
    return booleanReply(exchange(containsCall(busName, path, x, y)).get());
}

}  // namespace vessik::accessibility::bus
