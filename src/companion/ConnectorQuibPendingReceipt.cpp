/*
 * Recognises the ids and envelopes of a pending operation and moves its file out of the way
 * without losing its bytes. Archiving links the file under a second name, while setting aside
 * renames it; both then leave "{}" at the pending path. Refusals by rule come back as false or
 * none, and file errors are thrown. The steps on disk are ordered so that the old content has
 * another name before the pending path is overwritten.
 */
#include "companion/ConnectorQuibPendingReceipt.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <QUuid>

#include "common/PrivateFile.h"
#include "common/UniqueFd.h"
#include "companion/ConnectorQuibError.h"

namespace vessik::ConnectorQuibPendingReceipt {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Gives null for a non-object, a missing key and a non-string alike, so callers need one test. The
// pointer borrows from the object and is valid only while that stays alive and unchanged.
const std::string* textAt(const json::Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The pending file as it is now, read only when it is the user's own private regular file.
std::string originalBytes(const std::string& path) {
    auto bytes = readPrivateFile(path, 65'536);
    if (bytes) return std::move(*bytes);
    // A missing file and a failed read keep distinct errno values; every other refusal is reported
    // as a corrupt file.
    switch (bytes.error()) {
    case FileCheck::missing: throw std::system_error(ENOENT, std::generic_category(), "pending file");
    case FileCheck::readFailed: throw std::system_error(EIO, std::generic_category(), "pending file");
    default: throw ConnectorQuibFileError(ConnectorQuibFileError::Code::readCorruptFile, "pending file");
    }
}

// After archive() the pending path and the archive are two names of one inode, so this has to
// replace the file: writing in place would turn the archive into "{}" too.
void clear(const std::string& path) {
    if (auto error = writeFileAtomically(path, "{}", 0600)) throw std::system_error(error, "pending file");
}

}  // namespace

bool isOperationID(std::string_view text) {
    // The length of 52 is checked first, which keeps the fixed positions below in range: digits at
    // 6 to 18, "_" at 19, hexadecimal digits at 20 to 51.
    if (text.size() != 6 + 13 + 1 + 32 || !text.starts_with("quib1_")) return false;
    for (std::size_t i = 6; i < 19; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    if (text[19] != '_') return false;
    for (std::size_t i = 20; i < text.size(); ++i) {
        if (!isLowerHexDigit(text[i])) return false;
    }
    return true;
}

bool isEndpointID(std::string_view text) {
    if (text.size() != 40 || !text.starts_with("qep_")) return false;
    for (std::size_t i = 4; i < text.size(); ++i) {
        if (!isLowerHexDigit(text[i]) && text[i] != '-') return false;
    }
    return true;
}

bool canRetireEndpoint(const json::Json& envelope, std::string_view currentEndpoint, bool currentHasDisplayState) {
    const std::string* kind = textAt(envelope, "kind");
    if (!kind || *kind != "endpoint") return false;
    const std::string* endpointId = textAt(envelope, "endpointId");
    if (!endpointId) return false;
    // An endpoint no longer in use can be retired whatever the display state; the flag matters
    // only for the current one.
    if (*endpointId != currentEndpoint) return true;
    return !currentHasDisplayState;
}

bool archive(const json::Json& envelope, const std::string& pendingPath) {
    const std::string* operationId = textAt(envelope, "operationId");
    // The id becomes part of a file name below; its checked form has no "/" or "..", so the
    // archive stays in the pending file's folder.
    if (!operationId || !isOperationID(*operationId)) return false;
    const std::string original = originalBytes(pendingPath);
    // Compared as parsed values, so spacing does not matter. A file that holds something else by
    // now is left alone.
    if (json::parse(original) != envelope) return false;

    const std::string folder = parentFolder(pendingPath);
    const std::string archivePath = folder + "/desktop-unconfirmed-" + *operationId + ".json";
    if (::link(pendingPath.c_str(), archivePath.c_str()) != 0) {
        // Saved at once, as reading the archive below may overwrite errno.
        const int linkError = errno;
        // An interrupted earlier attempt may have linked the same bytes already.
        auto existing = readPrivateFile(archivePath, 65'536);
        if (!existing || *existing != original)
            throw std::system_error(linkError, std::generic_category(), "archive link");
    }
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory) throw ConnectorQuibFileError(ConnectorQuibFileError::Code::writeUnknown, "pending folder");
    // The new name must be on disk before the pending file is cleared, or a crash could lose both.
    // On failure the pending file is untouched, and a later attempt finds the link and passes the
    // byte comparison above.
    if (::fsync(directory.get()) != 0) return false;
    // Read again just before clearing, so that an operation written meanwhile is not wiped.
    if (originalBytes(pendingPath) != original) return false;
    clear(pendingPath);
    return true;
}

bool isPollable(const json::Json& envelope, const std::string& hostDeviceId) {
    static constexpr std::array<std::string_view, 7> kinds = {
        "endpoint", "acquire", "release", "life", "residenceCancel", "residenceBegin", "residenceHandoff"};
    const std::string* protocol = textAt(envelope, "protocol");
    const std::string* operationId = textAt(envelope, "operationId");
    const std::string* endpointId = textAt(envelope, "endpointId");
    const std::string* kind = textAt(envelope, "kind");
    const std::string* host = textAt(envelope, "hostDeviceId");
    if (!protocol || *protocol != "vessik.quib.v1") return false;
    if (!operationId || !isOperationID(*operationId)) return false;
    if (!endpointId || !isEndpointID(*endpointId)) return false;
    if (!kind || std::find(kinds.begin(), kinds.end(), *kind) == kinds.end()) return false;
    if (!host || *host != hostDeviceId) return false;
    if (!textAt(envelope, "quibId")) return false;
    // textAt() has already returned null for a non-object, so find() is reached only with an
    // object.
    auto data = envelope.find("data");
    return data != envelope.end() && data->is_object();
}

std::optional<int64_t> operationTime(std::string_view operationId) {
    if (!isOperationID(operationId)) return std::nullopt;
    int64_t ms = 0;
    // Thirteen digits stay below 10^13 and cannot overflow. "0000000001234" gives 1234.
    for (std::size_t i = 6; i < 19; ++i) ms = ms * 10 + (operationId[i] - '0');
    return ms;
}

void setAside(const std::string& pendingPath, int64_t nowMs, const char* prefix) {
    // Id128 is 32 hexadecimal digits without braces or dashes; the first 8 keep two files set
    // aside in the same millisecond apart. With nowMs 5 a name may be
    // "desktop-unsendable-5-0a1b2c3d.json".
    const std::string suffix = QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString().substr(0, 8);
    const std::string aside =
        parentFolder(pendingPath) + "/" + prefix + std::to_string(nowMs) + "-" + suffix + ".json";
    if (::rename(pendingPath.c_str(), aside.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "set aside");
    // The rename took the pending name away, so this creates the file anew. If it throws, the old
    // content is already kept under the other name.
    clear(pendingPath);
}

}  // namespace vessik::ConnectorQuibPendingReceipt
