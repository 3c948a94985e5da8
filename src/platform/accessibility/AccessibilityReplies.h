#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/accessibility/AccessibleElement.h"

struct DBusMessage;

// Decoding the replies other applications send over the accessibility bus: outside input.
// Each reader takes a whole reply, looks through one variant around its first argument, and
// answers nullopt on a null reply or any other shape. No bus I/O.
namespace vessik::accessibility::bus {

// An object reference: bus name and object path.
using Reference = std::pair<std::string, std::string>;

std::optional<std::string> stringReply(DBusMessage* reply);
std::optional<Reference> referenceReply(DBusMessage* reply);
std::optional<std::uint32_t> unsignedReply(DBusMessage* reply);
std::optional<std::int32_t> intReply(DBusMessage* reply);
std::optional<double> doubleReply(DBusMessage* reply);
std::optional<bool> booleanReply(DBusMessage* reply);

std::optional<std::vector<std::string>> stringsReply(DBusMessage* reply);
std::optional<std::vector<Reference>> referencesReply(DBusMessage* reply);
// GetState's two words as one set of bits.
std::optional<std::uint64_t> statesReply(DBusMessage* reply);
// GetAttributes's a{ss}.
std::optional<std::map<std::string, std::string>> attributesReply(DBusMessage* reply);
// GetActions's a(sss): the names only.
std::optional<std::vector<std::string>> actionNamesReply(DBusMessage* reply);
// Properties.GetAll of the Accessible interface, a{sv}: the properties a listing reads, each
// missing when absent or of another type.
struct AccessibleProperties {
    std::optional<std::string> name, description, identifier;
    std::optional<Reference> parent;
    std::optional<std::int32_t> childCount;
    std::optional<std::map<std::string, std::string>> attributes;  // newer bridges only
};
std::optional<AccessibleProperties> accessiblePropertiesReply(DBusMessage* reply);
// GetExtents's (iiii).
std::optional<Rect> extentsReply(DBusMessage* reply);

}  // namespace vessik::accessibility::bus
