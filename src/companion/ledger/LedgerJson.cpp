#include "companion/ledger/LedgerJson.h"

#include <array>
#include <cmath>

#include <openssl/rand.h>

#include "common/Encoding.h"
#include "common/Unicode.h"
#include "companion/ledger/CryptoError.h"

namespace vessik::ledgerjson {

namespace {

template <class To, class From>
To convert(const From& value) {
    if (value.is_object()) {
        To out = To::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = convert<To>(it.value());
        return out;
    }
    if (value.is_array()) {
        To out = To::array();
        for (const auto& element : value) out.push_back(convert<To>(element));
        return out;
    }
    switch (value.type()) {
    case From::value_t::null: return To();
    case From::value_t::boolean: return To(value.template get<bool>());
    case From::value_t::string: return To(value.template get_ref<const std::string&>());
    case From::value_t::number_integer: return To(value.template get<int64_t>());
    case From::value_t::number_unsigned: return To(value.template get<uint64_t>());
    case From::value_t::number_float: return To(value.template get<double>());
    default: throw json::JsonError("value: cannot be written as JSON");
    }
}

// 2^63 as a double; a double is in the signed 64-bit range when it lies in [-2^63, 2^63).
constexpr double kTwoTo63 = 9223372036854775808.0;

int64_t integral(const Json& value, std::string_view key) {
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || std::trunc(number) != number || number < -kTwoTo63 || number >= kTwoTo63)
            throw json::JsonError(std::string(key) + ": expected an integer in the signed 64-bit range");
        return static_cast<int64_t>(number);
    }
    return json::asInt64(value, key);
}

}  // namespace

Json sorted(const OrderedJson& value) { return convert<Json>(value); }

OrderedJson ordered(const Json& value) { return convert<OrderedJson>(value); }

const Json& recordObject(const Json& value, std::string_view what) {
    json::asObject(value, what);
    return value;
}

int64_t requireInt64(const Json& object, std::string_view key) { return integral(json::require(object, key), key); }

std::optional<int64_t> optionalInt64(const Json& object, std::string_view key) {
    const Json* value = json::optional(object, key);
    if (!value) return std::nullopt;
    return integral(*value, key);
}

bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    const auto count = unicode::graphemeCount(text);
    return count && *count <= limit;
}

bool hasAtLeastCharacters(std::string_view text, std::size_t minimum) {
    const auto count = unicode::graphemeCount(text);
    return count && *count >= minimum;
}

bool isHashText(std::string_view text) { return encoding::isLowerHex(text, 64); }

std::string randomUuidText() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw CryptoError(CryptoError::Kind::signingFailed, "no random bytes for a nonce");
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

}  // namespace vessik::ledgerjson
