/*
 * Turns the marketplace script's JSON text into record values. The functions at the end parse the
 * text and pass the tree to a record's decode(), which calls the decoders of nested records in
 * turn: a page decodes its entries, and an entry its choices. Each decoder first checks that it
 * was given an object, then lists the values in the order of the struct's members, because
 * aggregate initialisation matches them by position and not by name.
 */
#include "marketplace/MCPMarketRecords.h"

namespace vessik {

namespace {

using json::Json;

// Works for any type with a static decode() taking a Json. The key itself must be present; an
// empty array gives an empty vector.
template <class Record>
std::vector<Record> decodeArray(const Json& object, std::string_view key) {
    std::vector<Record> records;
    for (const Json& element : json::asArray(json::require(object, key), key))
        records.push_back(Record::decode(element));
    return records;
}

}  // namespace

// Kind "remote" with index 0 gives "remote:0".
std::string MCPMarketChoice::identity() const { return kind + ":" + std::to_string(index); }

MCPMarketChoice MCPMarketChoice::decode(const Json& value) {
    json::asObject(value, "choice");
    return {json::requireString(value, "kind"), json::requireInteger<int64_t>(value, "index"),
            json::requireString(value, "label"), json::requireBool(value, "supported")};
}

MCPMarketEntry MCPMarketEntry::decode(const Json& value) {
    json::asObject(value, "entry");
    return {json::requireString(value, "id"),
            json::requireString(value, "name"),
            json::requireString(value, "title"),
            json::requireString(value, "version"),
            json::requireString(value, "description"),
            json::requireString(value, "recordDigest"),
            decodeArray<MCPMarketChoice>(value, "choices")};
}

MCPMarketField MCPMarketField::decode(const Json& value) {
    json::asObject(value, "field");
    // "required" and "secret" are neighbouring bools, so swapping them would still compile and
    // exchange the two flags unnoticed.
    return {json::requireString(value, "key"),         json::requireString(value, "label"),
            json::requireString(value, "description"), json::requireBool(value, "required"),
            json::requireBool(value, "secret"),        json::requireString(value, "default")};
}

MCPMarketInstallation MCPMarketInstallation::decode(const Json& value) {
    json::asObject(value, "installation");
    // The strings come in a different order from MCPMarketEntry: here title and version stand
    // before name.
    return {json::requireString(value, "id"),
            json::requireString(value, "title"),
            json::requireString(value, "version"),
            json::requireString(value, "name"),
            json::requireBool(value, "enabled"),
            json::requireString(value, "status"),
            decodeArray<MCPMarketField>(value, "fields")};
}

namespace MCPMarket {

Page Page::decode(const Json& value) {
    json::asObject(value, "page");
    return {decodeArray<MCPMarketEntry>(value, "servers"), json::optionalString(value, "nextCursor"),
            json::optionalBool(value, "stale").value_or(false)};
}

Added Added::decode(const Json& value) {
    json::asObject(value, "added");
    return {MCPMarketInstallation::decode(json::require(value, "installation")),
            json::requireBool(value, "needsConfiguration")};
}

Update Update::decode(const Json& value) {
    json::asObject(value, "update");
    return {json::requireBool(value, "available"), MCPMarketEntry::decode(json::require(value, "entry")),
            MCPMarketChoice::decode(json::require(value, "choice"))};
}

std::vector<MCPMarketInstallation> decodeInstallations(std::string_view text) {
    // This reply is an array at its top level, so decodeArray(), which looks under a key, does not
    // fit. The tree is kept in a local so that it outlives the loop walking it.
    const Json value = json::parse(text);
    std::vector<MCPMarketInstallation> installations;
    for (const Json& element : json::asArray(value, "installations"))
        installations.push_back(MCPMarketInstallation::decode(element));
    return installations;
}

// In these three the parsed tree is a temporary that ends with the statement; the records returned
// own their strings.
Page decodePage(std::string_view text) { return Page::decode(json::parse(text)); }
Added decodeAdded(std::string_view text) { return Added::decode(json::parse(text)); }
Update decodeUpdate(std::string_view text) { return Update::decode(json::parse(text)); }

}  // namespace MCPMarket

}  // namespace vessik
