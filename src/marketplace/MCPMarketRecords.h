#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/StrictJson.h"

// What the marketplace script tells the host, as immutable values. Each reply is decoded whole:
// a missing required key, a null or a wrong type anywhere fails the reply, never one record.
// Keys no record names are ignored. The host never writes these back as JSON.
namespace vessik {

struct MCPMarketChoice {
    std::string kind;
    int64_t index = 0;
    std::string label;
    bool supported = false;

    std::string identity() const;  // kind + ":" + decimal index

    static MCPMarketChoice decode(const json::Json& value);
    bool operator==(const MCPMarketChoice&) const = default;
};

struct MCPMarketEntry {
    std::string id;
    std::string name;
    std::string title;
    std::string version;
    std::string description;
    std::string recordDigest;
    std::vector<MCPMarketChoice> choices;

    const std::string& identity() const { return id; }

    static MCPMarketEntry decode(const json::Json& value);
    bool operator==(const MCPMarketEntry&) const = default;
};

struct MCPMarketField {
    std::string key;
    std::string label;
    std::string description;
    bool required = false;
    bool secret = false;
    std::string defaultValue;  // JSON key "default"

    const std::string& identity() const { return key; }

    static MCPMarketField decode(const json::Json& value);
    bool operator==(const MCPMarketField&) const = default;
};

struct MCPMarketInstallation {
    std::string id;
    std::string title;
    std::string version;
    std::string name;
    bool enabled = false;
    std::string status;
    std::vector<MCPMarketField> fields;

    const std::string& identity() const { return id; }
    // The status word of an installation that the sheet lists and counts.
    bool isInstalled() const { return status == "installed"; }

    static MCPMarketInstallation decode(const json::Json& value);
    bool operator==(const MCPMarketInstallation&) const = default;
};

namespace MCPMarket {

struct Page {
    std::vector<MCPMarketEntry> servers;
    std::optional<std::string> nextCursor;  // absent or null: this was the last page
    bool stale = false;                     // absent or null: not stale

    static Page decode(const json::Json& value);
};

struct Added {
    MCPMarketInstallation installation;
    bool needsConfiguration = false;

    static Added decode(const json::Json& value);
};

struct Update {
    bool available = false;
    MCPMarketEntry entry;  // required even when nothing is available
    MCPMarketChoice choice;

    static Update decode(const json::Json& value);
};

// The replies as the model reads them: the JSON text of the script's "value". Throw
// json::JsonError when the text is not JSON or does not decode.
std::vector<MCPMarketInstallation> decodeInstallations(std::string_view text);
Page decodePage(std::string_view text);
Added decodeAdded(std::string_view text);
Update decodeUpdate(std::string_view text);

}  // namespace MCPMarket

}  // namespace vessik
