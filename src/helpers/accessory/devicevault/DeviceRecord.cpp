#include "helpers/accessory/devicevault/DeviceRecord.h"

#include <cmath>
#include <set>

#include "common/Encoding.h"
#include "common/SlashEscapedJson.h"

namespace vessik::devicevault {
namespace {

json::Json recordObject(const Record& record) {
    json::Json object = json::Json::object();
    object["revision"] = record.revision;
    object["value"] = record.value;
    return object;
}

bool hasExactKeys(const json::Json& object, const std::set<std::string>& keys) {
    if (object.size() != keys.size()) return false;
    for (const auto& [key, value] : object.items()) {
        if (!keys.contains(key)) return false;
    }
    return true;
}

}  // namespace

bool validAccount(std::string_view account) { return encoding::isLowerHex(account, 64); }

std::optional<int64_t> positive(const json::Json& value) {
    if (!value.is_number()) return std::nullopt;  // is_number is false for Booleans
    // Every integer above 2^53 - 1 reads as at least 2^53, so the double decides exactly.
    const double number = value.get<double>();
    if (!std::isfinite(number) || number != std::trunc(number) || number < 1 ||
        number > static_cast<double>(kLargestRevision))
        return std::nullopt;
    return static_cast<int64_t>(number);
}

std::optional<Record> parseRecord(const json::Json& value) {
    if (!value.is_object() || !hasExactKeys(value, {"revision", "value"})) return std::nullopt;
    const auto revision = positive(value.at("revision"));
    const json::Json& text = value.at("value");
    if (!revision || !text.is_string() || text.get_ref<const std::string&>().size() > kMaximum) return std::nullopt;
    return Record{*revision, text.get_ref<const std::string&>()};
}

std::optional<DeviceRequest> parseRequest(std::string_view text) {
    if (text.size() > kMaximumData) return std::nullopt;
    DeviceRequest request;
    try {
        request.object = json::parseObject(text);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
    const json::Json& object = request.object;
    const auto operation = object.find("operation");
    const auto account = object.find("account");
    if (operation == object.end() || !operation->is_string()) return std::nullopt;
    if (account == object.end() || !account->is_string() || !validAccount(account->get_ref<const std::string&>()))
        return std::nullopt;
    const std::string& name = operation->get_ref<const std::string&>();
    if (name == "read") {
        request.operation = Operation::read;
        if (!hasExactKeys(object, {"operation", "account"})) return std::nullopt;
    } else if (name == "cas") {
        request.operation = Operation::cas;
        if (!hasExactKeys(object, {"operation", "account", "expectedRevision", "next"})) return std::nullopt;
    } else {
        return std::nullopt;
    }
    request.account = account->get_ref<const std::string&>();
    return request;
}

std::optional<CasTarget> casTarget(const DeviceRequest& request) {
    const json::Json& expected = request.object.at("expectedRevision");
    if (!expected.is_number()) return std::nullopt;
    CasTarget target;
    if (expected.get<double>() == 0) {
        target.expectedRevision = 0;  // 0, 0.0 and -0.0 alike
    } else if (const auto revision = positive(expected)) {
        target.expectedRevision = *revision;
    } else {
        return std::nullopt;
    }
    const auto next = parseRecord(request.object.at("next"));
    if (!next || next->revision != target.expectedRevision + 1) return std::nullopt;
    target.next = *next;
    return target;
}

std::optional<Record> recordFromData(std::string_view data) {
    if (data.size() > kMaximumData) return std::nullopt;
    try {
        return parseRecord(json::parse(data));
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

std::string recordData(const Record& record) { return json::dumpEscapingSlashes(recordObject(record)); }

std::string readReply(const std::optional<Record>& record) {
    json::Json reply = json::Json::object();
    reply["record"] = record ? recordObject(*record) : json::Json(nullptr);
    return json::dumpEscapingSlashes(reply);
}

std::string storedReply(bool stored) { return stored ? R"({"stored":true})" : R"({"stored":false})"; }

}  // namespace vessik::devicevault
