// The strict encodings: every byte string survives encode-then-decode, and a text that decodes
// is the one canonical encoding of its bytes.
#include "FuzzCheck.h"
#include "common/Encoding.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text(data, size);

    fuzz::require(encoding::base64Decode(encoding::base64Encode(bytes)) == bytes, "base64 round trip");
    fuzz::require(encoding::base64UrlDecode(encoding::base64UrlEncode(bytes)) == bytes, "base64url round trip");
    const std::string hex = encoding::hexEncode(bytes);
    fuzz::require(encoding::hexDecode(hex) == bytes, "hex round trip");
    fuzz::require(encoding::isLowerHex(hex, hex.size()), "hex output is lower-case hex");

    if (const auto decoded = encoding::base64Decode(bytes))
        fuzz::require(encoding::base64Encode(*decoded) == bytes, "base64 accepts only canonical text");
    if (const auto decoded = encoding::base64UrlDecode(bytes))
        fuzz::require(encoding::base64UrlEncode(*decoded) == bytes, "base64url accepts only canonical text");
    const auto decodedHex = encoding::hexDecode(bytes);
    if (decodedHex) fuzz::require(encoding::hexEncode(*decodedHex) == bytes, "hex accepts only canonical text");
    if (size % 2 == 0)
        fuzz::require(encoding::isLowerHex(bytes, size) == decodedHex.has_value(), "isLowerHex agrees with hexDecode");
    return 0;
}
