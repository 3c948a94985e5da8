/*
 * Decides whether a reply may be used, going from the cheapest evidence to the most specific:
 * status, then JSON shape, protocol and host identity. The parsed object is returned only after
 * every check passes; each other path leaves by an exception, and any status but 200 always does.
 */
#include "companion/QuibReplyCheck.h"

#include "companion/ConnectorQuibError.h"

namespace vessik {

namespace {

constexpr std::size_t kMaxReceiptErrorBytes = 8'192;

ConnectorQuibFileError corrupt(const char* check) {
    return ConnectorQuibFileError(ConnectorQuibFileError::Code::readCorruptFile, check);
}

// A missing member and one of another type both give nullopt, so callers treat them alike.
std::optional<std::string> textOf(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

json::Json checkQuibReply(long status, std::string_view body, bool receiptOnly, const QuibReplyIdentity& expected) {
    if (status != 200) {
        if (!receiptOnly || (status != 404 && status != 409)) throw corrupt("reply status");
        // The size is checked before parsing: 8,192 bytes still pass, 8,193 do not.
        if (body.size() > kMaxReceiptErrorBytes) throw corrupt("receipt error too large");
        const json::Json failure = json::parse(body);
        if (!failure.is_object()) throw corrupt("receipt error shape");
        auto error = failure.find("error");
        if (error == failure.end() || !error->is_object()) throw corrupt("receipt error shape");
        const auto code = textOf(*error, "code");
        if (!code) throw corrupt("receipt error code");
        // Status and code must agree: a 404 carrying "QUIB_OPERATION_EXPIRED" is reported as a
        // corrupt reply, not as a receipt failure.
        if ((status == 404 && *code == "QUIB_OPERATION_NOT_FOUND") ||
            (status == 409 && *code == "QUIB_OPERATION_EXPIRED"))
            throw ConnectorQuibReceiptFailure();
        throw corrupt("receipt error code");
    }
    json::Json fields = json::parse(body);
    if (!fields.is_object()) throw corrupt("reply shape");
    // Comparing optionals makes a missing protocol unequal without a separate test.
    if (textOf(fields, "protocol") != std::optional<std::string>("vessik.quib.v1")) throw corrupt("reply protocol");
    if (textOf(fields, "hostDeviceId") != expected.hostDeviceId ||
        textOf(fields, "hostKeySha256") != expected.hostKeySha256)
        throw corrupt("reply host identity");
    return fields;
}

}  // namespace vessik
