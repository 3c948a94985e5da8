#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "common/Sha256.h"
#include "platform/codesign/CodeSignError.h"

// The signature block appended to a signed executable:
//
//   file    = code || payload || trailer
//   trailer = "VSKSIG\1\0" || u64 payload length                       (16 bytes, at the end)
//   payload = u32 n || code directory (n bytes)
//             u32 n || ECDSA P-256 signature over the code directory, DER (0 bytes: ad hoc)
//             u32 count || count x (u32 n || DER certificate), leaf first
//   code directory = "VSKCODE1" || u32 flags || u64 code limit || SHA-256 of the code
//                    || SHA-256 of the bundle seal (zeros unless sealed) || u16 n || identifier
//
// Integers are big-endian. Every length is bounded and nothing may follow the last field, so a
// block either reads whole or is refused.
namespace vessik::codesign {

inline constexpr std::string_view kTrailerMagic{"VSKSIG\x01\x00", 8};
inline constexpr std::size_t kTrailerSize = 16;
inline constexpr std::size_t kMaxPayload = 256 * 1024;
inline constexpr std::size_t kMaxIdentifier = 511;
inline constexpr std::size_t kMaxCertificates = 8;
inline constexpr std::size_t kMaxCertificateSize = 16 * 1024;

enum CodeDirectoryFlags : uint32_t {
    kFlagSealed = 1u << 0,  // the main executable of a bundle: the seal hash is meaningful
    kFlagAdhoc = 1u << 1,   // no certificate, no signature
};

struct CodeDirectory {
    uint32_t flags = 0;
    uint64_t codeLimit = 0;
    Sha256Digest codeHash{};
    Sha256Digest sealHash{};
    std::string identifier;

    bool adhoc() const { return flags & kFlagAdhoc; }
    bool sealed() const { return flags & kFlagSealed; }
    std::string encode() const;
    static Result<CodeDirectory, CodeSignError> parse(std::string_view bytes);
};

struct SignatureBlock {
    std::string codeDirectoryBytes;  // exactly as stored: the signature covers these bytes
    CodeDirectory codeDirectory;
    std::string signature;
    std::vector<std::string> certificates;

    std::string encodePayload() const;
    static Result<SignatureBlock, CodeSignError> parsePayload(std::string_view payload);
};

// Where the payload lies in a file of `fileSize` bytes whose last 16 bytes are `trailer`.
// notSigned when the trailer's magic is absent; malformedBlock when it is there but wrong.
struct BlockPlacement {
    uint64_t payloadOffset = 0;  // = the code limit
    uint64_t payloadSize = 0;
};
Result<BlockPlacement, CodeSignError> locateBlock(std::string_view trailer, uint64_t fileSize);
std::string encodeTrailer(uint64_t payloadSize);

// A whole file in memory: its block, checked for shape only (not for trust).
Result<SignatureBlock, CodeSignError> readBlock(std::string_view fileBytes);

}  // namespace vessik::codesign
