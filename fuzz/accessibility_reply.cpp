// Replies other applications send over the accessibility bus: any bytes that make one whole
// D-Bus message. Every reader runs on it; decoded text must be valid UTF-8 and can never add up
// to more than the message holds, and a reply decodes as one kind of value at most.
#include <dbus/dbus.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "platform/accessibility/AccessibilityReplies.h"

using namespace vessik;
using namespace vessik::accessibility;

namespace {

struct MessageUnref {
    void operator()(DBusMessage* message) const { dbus_message_unref(message); }
};

// What one decoded string took on the wire at least: its bytes, a 4-byte length and a NUL.
std::size_t wireBytes(const std::string& text) {
    fuzz::require(dbus_validate_utf8(text.c_str(), nullptr), "decoded text is UTF-8");
    return text.size() + 5;
}

std::size_t wireBytes(const bus::Reference& reference) {
    return wireBytes(reference.first) + wireBytes(reference.second);
}

template <typename Items>
std::size_t wireBytesOfAll(const Items& items) {
    std::size_t total = 0;
    for (const auto& item : items) total += wireBytes(item);
    return total;
}

bool isInt32(double value) {
    return std::trunc(value) == value && value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text(data, size);
    if (dbus_message_demarshal_bytes_needed(bytes.data(), int(bytes.size())) != int(bytes.size())) return 0;
    DBusError error;
    dbus_error_init(&error);
    std::unique_ptr<DBusMessage, MessageUnref> message(dbus_message_demarshal(bytes.data(), int(bytes.size()), &error));
    dbus_error_free(&error);
    if (!message) return 0;
    DBusMessage* reply = message.get();

    const auto string = bus::stringReply(reply);
    const auto reference = bus::referenceReply(reply);
    const auto strings = bus::stringsReply(reply);
    const auto references = bus::referencesReply(reply);
    const auto states = bus::statesReply(reply);
    const auto attributes = bus::attributesReply(reply);
    const auto actionNames = bus::actionNamesReply(reply);
    const auto extents = bus::extentsReply(reply);
    const auto properties = bus::accessiblePropertiesReply(reply);

    if (string) fuzz::require(wireBytes(*string) <= size, "a string fits in the message");
    if (reference) fuzz::require(wireBytes(*reference) <= size, "a reference fits in the message");
    if (strings) fuzz::require(wireBytesOfAll(*strings) <= size, "strings fit in the message");
    if (references) fuzz::require(wireBytesOfAll(*references) <= size, "references fit in the message");
    if (actionNames) fuzz::require(wireBytesOfAll(*actionNames) <= size, "action names fit in the message");
    if (attributes) {
        std::size_t total = 0;
        for (const auto& [key, value] : *attributes) total += wireBytes(key) + wireBytes(value);
        fuzz::require(total <= size, "attributes fit in the message");
    }
    if (properties) {
        std::size_t total = 0;
        for (const auto* text : {&properties->name, &properties->description, &properties->identifier}) {
            if (*text) total += wireBytes(**text);
        }
        if (properties->parent) total += wireBytes(*properties->parent);
        if (properties->attributes) {
            for (const auto& [key, value] : *properties->attributes) total += wireBytes(key) + wireBytes(value);
        }
        fuzz::require(total <= size, "properties fit in the message");
    }
    // An a(so) reads as action names too: the bus names, in order.
    if (references) {
        fuzz::require(actionNames && actionNames->size() == references->size(), "references are named structs");
        for (std::size_t i = 0; i < references->size(); ++i) {
            fuzz::require((*actionNames)[i] == (*references)[i].first, "names match the references");
        }
    }
    if (extents) {
        fuzz::require(isInt32(extents->x) && isInt32(extents->y) && isInt32(extents->width) && isInt32(extents->height),
                      "extents are whole 32-bit numbers");
    }
    // GetState's words are an array, so nothing else but an array reader can read them.
    const bool array = strings || references || states || attributes || actionNames || properties;
    const int kinds = int(string.has_value()) + int(reference.has_value()) +
                      int(bus::unsignedReply(reply).has_value()) + int(bus::intReply(reply).has_value()) +
                      int(bus::doubleReply(reply).has_value()) + int(bus::booleanReply(reply).has_value()) +
                      int(extents.has_value()) + int(array);
    fuzz::require(kinds <= 1, "a reply decodes as one kind of value at most");
    return 0;
}
