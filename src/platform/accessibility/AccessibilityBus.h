#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/AccessibilityReplies.h"
#include "platform/accessibility/AccessibleElement.h"

// Our own connection to the accessibility bus. Each call waits for its own reply only, at most
// kCallTimeoutMs, and never dispatches another message meanwhile: no handler of ours or of a
// library runs inside a wait, so nothing another application sends can make a call re-enter
// or hang (docs/accessibility.md says why the layer does not use libatspi). Main thread only.
namespace vessik::accessibility::bus {

// Opens the connection on first use; false when there is no accessibility bus or it went away.
bool connected();

struct MessageUnref {
    void operator()(DBusMessage* message) const;
};
using Message = std::unique_ptr<DBusMessage, MessageUnref>;

// Calls gathered to go out together: every one is sent before the first reply is awaited, so a
// batch costs about one round trip and one time-out at most, however many calls it holds. Each
// adder answers the call's index; a call that cannot be made (a bad name or path) gets no reply.
class Batch {
public:
    std::size_t call(const std::string& busName, const std::string& path, const char* interface, const char* method);
    std::size_t property(const std::string& busName, const std::string& path, const char* interface,
                         const char* property);
    // Properties.GetAll of `interface`.
    std::size_t allProperties(const std::string& busName, const std::string& path, const char* interface);
    std::size_t childAt(const std::string& busName, const std::string& path, int index);
    std::size_t text(const std::string& busName, const std::string& path, int start, int end);
    std::size_t extents(const std::string& busName, const std::string& path);
    // Component.Contains at (x, y) in the coordinates of the element's window.
    std::size_t contains(const std::string& busName, const std::string& path, int x, int y);

    // Sends what was added since the last exchange and waits for those replies.
    void exchange();
    // The method return of call `index`; null when it failed, timed out or is not yet exchanged.
    DBusMessage* reply(std::size_t index) const;

private:
    std::size_t add(Message call);

    std::vector<Message> m_calls;
    std::vector<Message> m_replies;
    std::size_t m_sent = 0;
};

std::optional<std::uint32_t> connectionPid(const std::string& busName);

// Calls without arguments of the given reply type.
std::optional<std::uint32_t> unsignedCall(const std::string& busName, const std::string& path, const char* interface,
                                          const char* method);
std::optional<std::vector<std::string>> stringsCall(const std::string& busName, const std::string& path,
                                                    const char* interface, const char* method);
std::optional<std::vector<Reference>> referencesCall(const std::string& busName, const std::string& path,
                                                     const char* interface, const char* method);
// Role (unless `withRole` is false), parent and states of one element, asked for at once.
struct ElementFacts {
    std::optional<std::uint32_t> role;
    std::optional<Reference> parent;
    std::optional<std::uint64_t> states;
};
ElementFacts elementFacts(const std::string& busName, const std::string& path, bool withRole);

// GetState's two words as one set of bits.
std::optional<std::uint64_t> stateCall(const std::string& busName, const std::string& path);
std::optional<std::map<std::string, std::string>> attributesCall(const std::string& busName, const std::string& path);

std::optional<std::string> stringProperty(const std::string& busName, const std::string& path, const char* interface,
                                          const char* property);
std::optional<std::int32_t> intProperty(const std::string& busName, const std::string& path, const char* interface,
                                        const char* property, int timeoutMs = kCallTimeoutMs);
std::optional<double> doubleProperty(const std::string& busName, const std::string& path, const char* interface,
                                     const char* property);
std::optional<Reference> referenceProperty(const std::string& busName, const std::string& path, const char* interface,
                                           const char* property);
bool setDoubleProperty(const std::string& busName, const std::string& path, const char* interface, const char* property,
                       double value);

// The first `count` children, asked for all at once.
std::optional<std::vector<Reference>> childrenAt(const std::string& busName, const std::string& path,
                                                 std::size_t count);
std::optional<std::string> wholeText(const std::string& busName, const std::string& path);
std::optional<std::vector<std::string>> actionNames(const std::string& busName, const std::string& path);
bool doAction(const std::string& busName, const std::string& path, int index);
bool setText(const std::string& busName, const std::string& path, const std::string& text);
bool grabFocus(const std::string& busName, const std::string& path);
// Screen coordinates.
std::optional<Rect> extents(const std::string& busName, const std::string& path);
// Component.Contains at (x, y) in the coordinates of the element's window.
std::optional<bool> contains(const std::string& busName, const std::string& path, int x, int y);

}  // namespace vessik::accessibility::bus
