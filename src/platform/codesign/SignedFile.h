#pragma once

#include "common/Result.h"
#include "common/Sha256.h"
#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/SignatureBlock.h"

namespace vessik::codesign {

struct SignedFile {
    SignatureBlock block;
    Sha256Digest directoryHash{};
};

// Reads the signature block of an open regular file, without trusting it. With `checkCode` the
// bytes before the block are hashed and must be the ones signed (codeModified otherwise).
// Reads with pread, so the descriptor's offset is left alone.
Result<SignedFile, CodeSignError> readSignedFile(int fd, bool checkCode);

// SHA-256 of the first `length` bytes; nullopt on a read error or a short file.
std::optional<Sha256Digest> hashPrefix(int fd, uint64_t length);

}  // namespace vessik::codesign
