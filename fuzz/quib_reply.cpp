// The runtime's companion replies and the certificate file it writes: any bytes are either
// refused with the documented errors or give an object whose identity is the expected one.
#include <string>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "companion/ConnectorQuibError.h"
#include "companion/QuibReplyCheck.h"
#include "platform/tlspin/QuibLocalTLSPin.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(fuzz::text(data, size));
    const QuibReplyIdentity expected{"hd_fuzz", std::string(64, 'a')};
    for (const long status : {200L, 404L, 409L}) {
        for (const bool receiptOnly : {false, true}) {
            try {
                const json::Json fields = checkQuibReply(status, text, receiptOnly, expected);
                fuzz::require(status == 200, "only a 200 reply is accepted");
                fuzz::require(fields.is_object(), "the reply is an object");
                fuzz::require(fields.at("hostDeviceId") == "hd_fuzz", "the reply names the host");
            } catch (const ConnectorQuibReceiptFailure&) {
                fuzz::require(receiptOnly && status != 200, "only a receipt poll learns of an unknown operation");
            } catch (const ConnectorQuibFileError& error) {
                fuzz::require(error.code() == ConnectorQuibFileError::Code::readCorruptFile, "a failed check");
            } catch (const json::JsonError&) {}
        }
    }
    if (auto der = QuibLocalTLSPin::derFromPem(text)) fuzz::require(!der->empty(), "a certificate has bytes");
    return 0;
}
