#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

namespace vessik {

// Who the runtime must say it is: the accepted access file's host device id and host key hash.
struct QuibReplyIdentity {
    std::optional<std::string> hostDeviceId;
    std::optional<std::string> hostKeySha256;
};

// The reply object of one exchange, once its status, shape, protocol and identity passed. In
// receipt-only mode a 404 "QUIB_OPERATION_NOT_FOUND" or 409 "QUIB_OPERATION_EXPIRED" throws
// ConnectorQuibReceiptFailure. Throws ConnectorQuibFileError (readCorruptFile) for a failed
// check and json::JsonError for a body that is not JSON.
json::Json checkQuibReply(long status, std::string_view body, bool receiptOnly, const QuibReplyIdentity& expected);

}  // namespace vessik
