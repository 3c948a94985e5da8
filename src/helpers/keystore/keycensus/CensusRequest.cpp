#include "helpers/keystore/keycensus/CensusRequest.h"

#include <algorithm>

#include "common/Encoding.h"
#include "common/SlashEscapedJson.h"
#include "common/StrictJson.h"
#include "helpers/keystore/KeySlots.h"

namespace vessik::keycensus {

std::optional<std::string> parseRequest(std::string_view text) {
    if (text.size() > kMaximumRequest) return std::nullopt;
    json::Json object;
    try {
        object = json::parseObject(text);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    if (object.size() != 2) return std::nullopt;
    const auto operation = object.find("operation");
    const auto prefix = object.find("prefix");
    if (operation == object.end() || prefix == object.end() || !operation->is_string() || !prefix->is_string())
        return std::nullopt;
    if (operation->get_ref<const std::string&>() != "inventory") return std::nullopt;
    const std::string& value = prefix->get_ref<const std::string&>();
    if (value.size() != 67 || value.compare(0, 2, "h.") != 0 || value.back() != '.' ||
        !encoding::isLowerHex(std::string_view(value).substr(2, 64), 64))
        return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> slotsBelow(const std::vector<std::string>& accounts, std::string_view prefix) {
    std::vector<std::string> slots;
    for (const std::string& account : accounts) {
        if (account.compare(0, prefix.size(), prefix) != 0 || account.size() < prefix.size()) continue;
        std::string suffix = account.substr(prefix.size());
        if (!keystore::slotText(suffix, kMaximumSuffix)) return std::nullopt;
        slots.push_back(std::move(suffix));
    }
    std::sort(slots.begin(), slots.end());
    if (std::adjacent_find(slots.begin(), slots.end()) != slots.end()) return std::nullopt;
    return slots;
}

std::string slotsReply(const std::vector<std::string>& slots) {
    json::Json reply = json::Json::object();
    reply["slots"] = slots;
    return json::dumpEscapingSlashes(reply);
}

}  // namespace vessik::keycensus
