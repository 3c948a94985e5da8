#include "platform/codesign/SignedFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/ProcessQuit.h"

namespace vessik::codesign {
namespace {

bool readAt(int fd, char* buffer, std::size_t size, uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t count = ::pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        done += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

std::optional<Sha256Digest> hashPrefix(int fd, uint64_t length) {
    Sha256 hash;
    std::vector<char> buffer(1 << 20);
    uint64_t offset = 0;
    while (offset < length) {
        // A large bundle takes seconds to hash; an application that quits must not wait for it.
        abandonIfQuitting();
        const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(buffer.size(), length - offset));
        if (!readAt(fd, buffer.data(), want, offset)) return std::nullopt;
        hash.update(std::string_view(buffer.data(), want));
        offset += want;
    }
    return hash.finish();
}

Result<SignedFile, CodeSignError> readSignedFile(int fd, bool checkCode) {
    struct stat status{};
    if (::fstat(fd, &status) != 0) return Failure(CodeSignError{CodeSignErrc::io, "fstat"});
    if (!S_ISREG(status.st_mode)) return Failure(CodeSignError{CodeSignErrc::unsupportedFile, "not a regular file"});
    const auto size = static_cast<uint64_t>(status.st_size);
    std::string trailer(kTrailerSize, '\0');
    if (size < kTrailerSize) return Failure(CodeSignError{CodeSignErrc::notSigned, "no signature block"});
    if (!readAt(fd, trailer.data(), trailer.size(), size - kTrailerSize))
        return Failure(CodeSignError{CodeSignErrc::io, "trailer"});
    const auto placement = locateBlock(trailer, size);
    if (!placement) return Failure(placement.error());
    std::string payload(static_cast<std::size_t>(placement->payloadSize), '\0');
    if (!readAt(fd, payload.data(), payload.size(), placement->payloadOffset))
        return Failure(CodeSignError{CodeSignErrc::io, "block"});
    auto block = SignatureBlock::parsePayload(payload);
    if (!block) return Failure(block.error());
    if (block->codeDirectory.codeLimit != placement->payloadOffset)
        return Failure(CodeSignError{CodeSignErrc::malformedBlock, "code limit"});
    if (checkCode) {
        const auto code = hashPrefix(fd, placement->payloadOffset);
        if (!code) return Failure(CodeSignError{CodeSignErrc::io, "code"});
        if (*code != block->codeDirectory.codeHash)
            return Failure(CodeSignError{CodeSignErrc::codeModified, "code hash"});
    }
    SignedFile file{std::move(*block), {}};
    file.directoryHash = Sha256::digest(file.block.codeDirectoryBytes);
    return file;
}

}  // namespace vessik::codesign
