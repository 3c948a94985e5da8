#include "platform/codesign/SignatureBlock.h"

#include <algorithm>
#include <cstring>

namespace vessik::codesign {
namespace {

constexpr std::string_view kDirectoryMagic{"VSKCODE1", 8};

void putBig(std::string& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads fields front to back; any read past the end marks the whole read as failed.
class Reader {
public:
    explicit Reader(std::string_view bytes) : m_bytes(bytes) {}

    std::optional<uint64_t> big(int size) {
        if (remaining() < static_cast<std::size_t>(size)) return std::nullopt;
        uint64_t value = 0;
        for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<uint8_t>(m_bytes[m_at + i]);
        m_at += static_cast<std::size_t>(size);
        return value;
    }
    std::optional<std::string_view> take(uint64_t size) {
        if (remaining() < size) return std::nullopt;
        const auto part = m_bytes.substr(m_at, static_cast<std::size_t>(size));
        m_at += static_cast<std::size_t>(size);
        return part;
    }
    std::size_t remaining() const { return m_bytes.size() - m_at; }

private:
    std::string_view m_bytes;
    std::size_t m_at = 0;
};

Failure<CodeSignError> malformed(std::string detail) {
    return Failure(CodeSignError{CodeSignErrc::malformedBlock, std::move(detail)});
}

bool takeDigest(Reader& reader, Sha256Digest& digest) {
    const auto bytes = reader.take(digest.size());
    if (!bytes) return false;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return true;
}

}  // namespace

std::string CodeDirectory::encode() const {
    std::string out(kDirectoryMagic);
    putBig(out, flags, 4);
    putBig(out, codeLimit, 8);
    out.append(reinterpret_cast<const char*>(codeHash.data()), codeHash.size());
    out.append(reinterpret_cast<const char*>(sealHash.data()), sealHash.size());
    putBig(out, identifier.size(), 2);
    out += identifier;
    return out;
}

Result<CodeDirectory, CodeSignError> CodeDirectory::parse(std::string_view bytes) {
    Reader reader(bytes);
    const auto magic = reader.take(kDirectoryMagic.size());
    if (!magic || *magic != kDirectoryMagic) return malformed("code directory magic");
    CodeDirectory directory;
    const auto flags = reader.big(4);
    const auto limit = reader.big(8);
    if (!flags || !limit) return malformed("code directory header");
    if (*flags & ~uint64_t{kFlagSealed | kFlagAdhoc}) return malformed("unknown code directory flags");
    directory.flags = static_cast<uint32_t>(*flags);
    directory.codeLimit = *limit;
    if (!takeDigest(reader, directory.codeHash) || !takeDigest(reader, directory.sealHash))
        return malformed("code directory hashes");
    const auto length = reader.big(2);
    if (!length || *length == 0 || *length > kMaxIdentifier) return malformed("identifier length");
    const auto identifier = reader.take(*length);
    if (!identifier || identifier->find('\0') != std::string_view::npos) return malformed("identifier");
    if (reader.remaining() != 0) return malformed("bytes after the code directory");
    directory.identifier = std::string(*identifier);
    return directory;
}

std::string SignatureBlock::encodePayload() const {
    std::string out;
    putBig(out, codeDirectoryBytes.size(), 4);
    out += codeDirectoryBytes;
    putBig(out, signature.size(), 4);
    out += signature;
    putBig(out, certificates.size(), 4);
    for (const auto& certificate : certificates) {
        putBig(out, certificate.size(), 4);
        out += certificate;
    }
    return out;
}

Result<SignatureBlock, CodeSignError> SignatureBlock::parsePayload(std::string_view payload) {
    if (payload.size() > kMaxPayload) return malformed("oversized block");
    Reader reader(payload);
    SignatureBlock block;
    const auto directoryLength = reader.big(4);
    if (!directoryLength) return malformed("code directory length");
    const auto directoryBytes = reader.take(*directoryLength);
    if (!directoryBytes) return malformed("code directory truncated");
    auto directory = CodeDirectory::parse(*directoryBytes);
    if (!directory) return Failure(directory.error());
    block.codeDirectoryBytes = std::string(*directoryBytes);
    block.codeDirectory = std::move(*directory);

    const auto signatureLength = reader.big(4);
    if (!signatureLength || *signatureLength > 256) return malformed("signature length");
    const auto signature = reader.take(*signatureLength);
    if (!signature) return malformed("signature truncated");
    block.signature = std::string(*signature);

    const auto count = reader.big(4);
    if (!count || *count > kMaxCertificates) return malformed("certificate count");
    for (uint64_t i = 0; i < *count; ++i) {
        const auto length = reader.big(4);
        if (!length || *length == 0 || *length > kMaxCertificateSize) return malformed("certificate length");
        const auto certificate = reader.take(*length);
        if (!certificate) return malformed("certificate truncated");
        block.certificates.emplace_back(*certificate);
    }
    if (reader.remaining() != 0) return malformed("bytes after the certificates");

    // Ad hoc means exactly: the flag, no signature and no certificate.
    const bool bare = block.signature.empty() && block.certificates.empty();
    if (block.codeDirectory.adhoc() != bare) return malformed("ad hoc flag disagrees with the contents");
    if (!bare && (block.signature.empty() || block.certificates.empty()))
        return malformed("signature without certificate");
    return block;
}

Result<BlockPlacement, CodeSignError> locateBlock(std::string_view trailer, uint64_t fileSize) {
    if (fileSize < kTrailerSize || trailer.size() != kTrailerSize || trailer.substr(0, 8) != kTrailerMagic)
        return Failure(CodeSignError{CodeSignErrc::notSigned, "no signature block"});
    Reader reader(trailer.substr(8));
    const uint64_t size = *reader.big(8);
    if (size == 0 || size > kMaxPayload || size > fileSize - kTrailerSize) return malformed("block length");
    return BlockPlacement{fileSize - kTrailerSize - size, size};
}

std::string encodeTrailer(uint64_t payloadSize) {
    std::string out(kTrailerMagic);
    putBig(out, payloadSize, 8);
    return out;
}

Result<SignatureBlock, CodeSignError> readBlock(std::string_view fileBytes) {
    const std::string_view trailer =
        fileBytes.size() >= kTrailerSize ? fileBytes.substr(fileBytes.size() - kTrailerSize) : std::string_view{};
    const auto placement = locateBlock(trailer, fileBytes.size());
    if (!placement) return Failure(placement.error());
    auto block = SignatureBlock::parsePayload(fileBytes.substr(static_cast<std::size_t>(placement->payloadOffset),
                                                               static_cast<std::size_t>(placement->payloadSize)));
    if (!block) return block;
    if (block->codeDirectory.codeLimit != placement->payloadOffset) return malformed("code limit");
    return block;
}

}  // namespace vessik::codesign
