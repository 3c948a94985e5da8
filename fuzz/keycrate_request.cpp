// keycrate's request on standard input. An accepted request has a slot of the allowed alphabet
// and length; an accepted key is exactly 32 bytes whose encoding is the given text; the read
// reply is JSON that gives the key back.
#include "FuzzCheck.h"
#include "common/Encoding.h"
#include "common/StrictJson.h"
#include "helpers/keystore/KeySlots.h"
#include "helpers/keystore/keycrate/CrateRequest.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto request = keycrate::parseRequest(input);
    if (!request) return 0;
    fuzz::require(input.size() <= keycrate::kMaximumRequest, "no request beyond 8,192 bytes");
    fuzz::require(keystore::slotText(request->slot, keycrate::kMaximumSlot), "the slot keeps its alphabet");
    if (!request->value) return 0;
    const auto key = keycrate::decodeKey(*request->value);
    if (!key) return 0;
    fuzz::require(key->size() == keycrate::kKeyBytes, "a key is 32 bytes");
    fuzz::require(encoding::base64Encode(*key) == *request->value, "a key's text is canonical");
    const auto reply = json::parse(keycrate::valueReply(*key));
    fuzz::require(json::requireString(reply, "value") == *request->value, "the reply gives the key back");
    return 0;
}
