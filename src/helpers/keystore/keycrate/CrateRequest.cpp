#include "helpers/keystore/keycrate/CrateRequest.h"

#include "common/Encoding.h"
#include "common/SlashEscapedJson.h"
#include "common/StrictJson.h"
#include "helpers/keystore/KeySlots.h"

namespace vessik::keycrate {

std::optional<CrateRequest> parseRequest(std::string_view text) {
    if (text.size() > kMaximumRequest) return std::nullopt;
    json::Json object;
    try {
        object = json::parseObject(text);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    for (const auto& [key, value] : object.items()) {
        if (!value.is_string()) return std::nullopt;
    }
    const auto slot = object.find("slot");
    if (slot == object.end() || !keystore::slotText(slot->get_ref<const std::string&>(), kMaximumSlot))
        return std::nullopt;
    CrateRequest request;
    request.slot = slot->get_ref<const std::string&>();
    const auto operation = object.find("operation");
    if (operation == object.end()) return std::nullopt;
    const auto& name = operation->get_ref<const std::string&>();
    if (name == "read") {
        request.operation = Operation::read;
    } else if (name == "put") {
        request.operation = Operation::put;
    } else {
        return std::nullopt;
    }
    const auto value = object.find("value");
    if (value != object.end()) request.value = value->get_ref<const std::string&>();
    return request;
}

std::optional<std::string> decodeKey(std::string_view text) {
    auto bytes = encoding::base64Decode(text);
    if (!bytes || bytes->size() != kKeyBytes || encoding::base64Encode(*bytes) != text) return std::nullopt;
    return bytes;
}

std::string valueReply(const std::optional<std::string>& key) {
    json::Json reply = json::Json::object();
    reply["value"] = key ? json::Json(encoding::base64Encode(*key)) : json::Json(nullptr);
    return json::dumpEscapingSlashes(reply);
}

}  // namespace vessik::keycrate
