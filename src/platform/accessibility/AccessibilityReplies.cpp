/*
 * Turns libdbus messages into plain C++ values in two steps. firstValue puts an iterator on the
 * first argument, then a reader for the expected shape checks the type tag before it extracts
 * anything, because libdbus itself does not convert between types. A mismatch at any depth of a
 * plain value, struct or array travels up as nullopt, so callers see a complete value or none;
 * only the property dictionary tolerates single entries of an unexpected type. Strings are copied
 * out, so results stay valid after the message is released. The functions share no state and may
 * be called in any order.
 */
#include "platform/accessibility/AccessibilityReplies.h"

#include <dbus/dbus.h>

namespace vessik::accessibility::bus {

namespace {

// Each reader below takes an iterator at the value and answers nullopt on any other type.
std::optional<std::string> readString(DBusMessageIter* iter) {
    // Object paths are accepted beside strings because libdbus hands out both as a char pointer,
    // which lets readReference use this for both of its fields. The pointer belongs to the
    // message, hence the copy into a std::string.
    const int type = dbus_message_iter_get_arg_type(iter);
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH) return std::nullopt;
    const char* value = nullptr;
    dbus_message_iter_get_basic(iter, &value);
    return std::string(value ? value : "");
}

// Reads the name, then the path, from the front of a struct; further fields are ignored. With a
// single field, dbus_message_iter_next returns false and the result is nullopt.
std::optional<Reference> readReference(DBusMessageIter* iter) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRUCT) return std::nullopt;
    DBusMessageIter fields;
    dbus_message_iter_recurse(iter, &fields);
    auto name = readString(&fields);
    if (!name || !dbus_message_iter_next(&fields)) return std::nullopt;
    auto path = readString(&fields);
    if (!path) return std::nullopt;
    return Reference{std::move(*name), std::move(*path)};
}

// Opens the reply's first argument, looking through one variant.
bool firstValue(DBusMessage* reply, DBusMessageIter* iter, DBusMessageIter* inner) {
    // dbus_message_iter_init returns false for a message without arguments, so an empty reply ends
    // here like a null one.
    if (!reply || !dbus_message_iter_init(reply, iter)) return false;
    if (dbus_message_iter_get_arg_type(iter) == DBUS_TYPE_VARIANT) {
        // Method returns carry the bare value while Properties.Get wraps it in a variant. Copying
        // the inner iterator over the outer one lets callers read from `iter` in both cases. Only
        // one layer is opened: a variant within a variant keeps its variant tag and fails the
        // caller's type check.
        dbus_message_iter_recurse(iter, inner);
        *iter = *inner;
    }
    return true;
}

// T must have exactly the size libdbus writes for `wanted`, since dbus_message_iter_get_basic
// stores through an untyped pointer. Use it for fixed-size types only: a string would come back as
// a pointer into the message.
template <typename T>
std::optional<T> readBasic(DBusMessage* reply, int wanted) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner) || dbus_message_iter_get_arg_type(&iter) != wanted) return std::nullopt;
    T value{};
    dbus_message_iter_get_basic(&iter, &value);
    return value;
}

// All or nothing: one element that `read` rejects discards the whole array, so positions in the
// result equal positions in the reply. An empty array gives an empty vector, which is distinct
// from nullopt.
template <typename T, typename Read>
std::optional<std::vector<T>> readArray(DBusMessage* reply, Read read) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY) {
        return std::nullopt;
    }
    std::vector<T> values;
    DBusMessageIter items;
    dbus_message_iter_recurse(&iter, &items);
    // DBUS_TYPE_INVALID is what libdbus reports past the last element, so an empty array skips the
    // loop.
    while (dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
        auto value = read(&items);
        if (!value) return std::nullopt;
        values.push_back(std::move(*value));
        dbus_message_iter_next(&items);
    }
    return values;
}

// An a{ss}.
std::optional<std::map<std::string, std::string>> readAttributes(DBusMessageIter* iter) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_ARRAY) return std::nullopt;
    std::map<std::string, std::string> attributes;
    DBusMessageIter items;
    dbus_message_iter_recurse(iter, &items);
    while (dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID) {
        if (dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_DICT_ENTRY) return std::nullopt;
        DBusMessageIter entry;
        dbus_message_iter_recurse(&items, &entry);
        auto key = readString(&entry);
        if (!key || !dbus_message_iter_next(&entry)) return std::nullopt;
        auto value = readString(&entry);
        if (!value) return std::nullopt;
        // emplace keeps the first value when a key occurs twice.
        attributes.emplace(std::move(*key), std::move(*value));
        dbus_message_iter_next(&items);
    }
    return attributes;
}

}  // namespace

std::optional<std::string> stringReply(DBusMessage* reply) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner)) return std::nullopt;
    return readString(&iter);
}

std::optional<Reference> referenceReply(DBusMessage* reply) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner)) return std::nullopt;
    return readReference(&iter);
}

std::optional<std::uint32_t> unsignedReply(DBusMessage* reply) {
    return readBasic<dbus_uint32_t>(reply, DBUS_TYPE_UINT32);
}

std::optional<std::int32_t> intReply(DBusMessage* reply) { return readBasic<dbus_int32_t>(reply, DBUS_TYPE_INT32); }

std::optional<double> doubleReply(DBusMessage* reply) { return readBasic<double>(reply, DBUS_TYPE_DOUBLE); }

std::optional<bool> booleanReply(DBusMessage* reply) {
    // dbus_bool_t is 32 bits wide, so it is read at that size and narrowed afterwards; reading
    // straight into a bool would write past it.
    const auto value = readBasic<dbus_bool_t>(reply, DBUS_TYPE_BOOLEAN);
    if (!value) return std::nullopt;
    return *value != 0;
}

std::optional<std::vector<std::string>> stringsReply(DBusMessage* reply) {
    return readArray<std::string>(reply, readString);
}

std::optional<std::vector<Reference>> referencesReply(DBusMessage* reply) {
    return readArray<Reference>(reply, readReference);
}

std::optional<std::uint64_t> statesReply(DBusMessage* reply) {
    const auto words = readArray<std::uint32_t>(reply, [](DBusMessageIter* iter) -> std::optional<std::uint32_t> {
        if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_UINT32) return std::nullopt;
        dbus_uint32_t word = 0;
        dbus_message_iter_get_basic(iter, &word);
        return word;
    });
    // Exactly two words are required; a shorter or longer array is refused rather than padded or
    // cut.
    if (!words || words->size() != 2) return std::nullopt;
    // The first word holds bits 0 to 31, the second bits 32 to 63: words 5 and 1 give 5 +
    // 4294967296 = 4294967301. The second is widened before the shift, as shifting a 32-bit value
    // by 32 is undefined.
    return std::uint64_t((*words)[0]) | (std::uint64_t((*words)[1]) << 32);
}

std::optional<std::map<std::string, std::string>> attributesReply(DBusMessage* reply) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner)) return std::nullopt;
    return readAttributes(&iter);
}

std::optional<std::vector<std::string>> actionNamesReply(DBusMessage* reply) {
    // Only the first field of each struct is read and checked; the fields after it may hold
    // anything.
    return readArray<std::string>(reply, [](DBusMessageIter* iter) -> std::optional<std::string> {
        if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_STRUCT) return std::nullopt;
        DBusMessageIter fields;
        dbus_message_iter_recurse(iter, &fields);
        return readString(&fields);
    });
}

std::optional<AccessibleProperties> accessiblePropertiesReply(DBusMessage* reply) {
    DBusMessageIter iter, inner;
    // The element type is checked as well, so that an empty array of some other type is not taken
    // for an empty property set. An empty dictionary passes and leaves each property missing.
    if (!firstValue(reply, &iter, &inner) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&iter) != DBUS_TYPE_DICT_ENTRY) {
        return std::nullopt;
    }
    AccessibleProperties properties;
    DBusMessageIter entries;
    dbus_message_iter_recurse(&iter, &entries);
    for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY; dbus_message_iter_next(&entries)) {
        DBusMessageIter entry, value;
        dbus_message_iter_recurse(&entries, &entry);
        const auto key = readString(&entry);
        // A malformed entry rejects the whole reply, unlike a known key with an unexpected value
        // type, which only leaves that property missing.
        if (!key || !dbus_message_iter_next(&entry) || dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT) {
            return std::nullopt;
        }
        dbus_message_iter_recurse(&entry, &value);
        const int type = dbus_message_iter_get_arg_type(&value);
        // The explicit string test matters because readString would also take an object path.
        // Parent and Attributes need no such test, as their readers check the type themselves.
        // Unknown keys are skipped.
        if (*key == "Name" && type == DBUS_TYPE_STRING) {
            properties.name = readString(&value);
        } else if (*key == "Description" && type == DBUS_TYPE_STRING) {
            properties.description = readString(&value);
        } else if (*key == "AccessibleId" && type == DBUS_TYPE_STRING) {
            properties.identifier = readString(&value);
        } else if (*key == "Parent") {
            properties.parent = readReference(&value);
        } else if (*key == "Attributes") {
            properties.attributes = readAttributes(&value);
        } else if (*key == "ChildCount" && type == DBUS_TYPE_INT32) {
            dbus_int32_t count = 0;
            dbus_message_iter_get_basic(&value, &count);
            properties.childCount = count;
        }
    }
    return properties;
}

std::optional<Rect> extentsReply(DBusMessage* reply) {
    DBusMessageIter iter, inner;
    if (!firstValue(reply, &iter, &inner) || dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRUCT) {
        return std::nullopt;
    }
    DBusMessageIter fields;
    dbus_message_iter_recurse(&iter, &fields);
    dbus_int32_t values[4];
    for (int i = 0; i < 4; ++i) {
        // Stepping past the last field leaves an invalid type, so a struct with fewer than four
        // integers fails here on the next pass. Fields beyond the fourth are not looked at.
        if (dbus_message_iter_get_arg_type(&fields) != DBUS_TYPE_INT32) return std::nullopt;
        dbus_message_iter_get_basic(&fields, &values[i]);
        dbus_message_iter_next(&fields);
    }
    return Rect{double(values[0]), double(values[1]), double(values[2]), double(values[3])};
}

}  // namespace vessik::accessibility::bus
