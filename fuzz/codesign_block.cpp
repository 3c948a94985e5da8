// The signature block at the end of an executable is outside input: any file can claim to be
// signed. Reading it never crashes or reads past the input, a block that reads re-encodes to the
// same bytes, and the trust check over it (certificates, signature) fails cleanly.
#include "FuzzCheck.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/SignatureBlock.h"

using namespace vessik;
using namespace vessik::codesign;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const CodeVerifier verifier(makerAnchorPem());
    const auto bytes = fuzz::text(data, size);
    const auto block = readBlock(bytes);
    if (!block) return 0;

    const std::string payload = block->encodePayload();
    fuzz::require(bytes.size() == block->codeDirectory.codeLimit + payload.size() + kTrailerSize,
                  "a block accounts for every byte after the code");
    fuzz::require(bytes.substr(static_cast<std::size_t>(block->codeDirectory.codeLimit), payload.size()) == payload,
                  "a block re-encodes to its own bytes");
    fuzz::require(block->codeDirectory.encode() == block->codeDirectoryBytes, "the code directory is canonical");

    const auto signature = verifier.checkBlock(*block);
    if (signature) fuzz::require(signature->adhoc || !signature->team.empty(), "a trusted signature names its team");
    return 0;
}
