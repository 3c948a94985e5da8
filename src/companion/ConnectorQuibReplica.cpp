// The replica reader: file rules first, then decoding and a full verification of the ledger.
#include "companion/ConnectorQuibReplica.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/UniqueFd.h"
#include "companion/CompanionLog.h"
#include "platform/background/InBackground.h"

namespace vessik {

namespace {

using Failure = ConnectorQuibReplica::Failure;
using Code = Failure::Code;

constexpr std::size_t kBuffer = 65'536;

// The file must be regular, belong to this user and give no bits to group or others: mode 0600
// passes, while 0640 leaves 040 under the mask and fails.
bool isPrivate(const struct stat& status) {
    return status.st_uid == ::getuid() && (status.st_mode & 077) == 0 && S_ISREG(status.st_mode);
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device, inode, owner, permission and type bits, size and modification time; the status-change
// time too unless the file lost its last name (an atomic replacement of the path).
bool unchanged(const struct stat& before, const struct stat& after) {
    return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_uid == after.st_uid &&
           before.st_mode == after.st_mode && before.st_size == after.st_size &&
           sameTime(before.st_mtim, after.st_mtim) && (after.st_nlink == 0 || sameTime(before.st_ctim, after.st_ctim));
}

// A read-only private mapping, released with the object.
class Mapping {
public:
    Mapping(int fd, std::size_t size) : m_size(size) {
        // The size must not be zero, which mmap refuses; read has already required at least one
        // byte. When this constructor throws, the destructor does not run, so a failed mapping is
        // never unmapped.
        m_data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m_data == MAP_FAILED) throw Failure(Code::oversized);
    }
    ~Mapping() { ::munmap(m_data, m_size); }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    // The view is valid only as long as this object lives.
    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }

private:
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

// The user's temporary directory, as the environment names it.
std::string temporaryDirectory() {
    std::error_code error;
    auto path = std::filesystem::temp_directory_path(error);
    return error ? std::string("/tmp") : path.string();
}

// A nameless file only this process can reach.
UniqueFd privateCopy() {
    // mkostemp replaces the X characters in this very string, which afterwards holds the real name
    // that unlink needs. It creates the file for its owner alone.
    std::string name = temporaryDirectory() + "/VessikReplica-XXXXXX";
    UniqueFd copy(::mkostemp(name.data(), O_CLOEXEC));
    if (!copy) throw Failure(Code::oversized);
    // With the name removed, no other process can open the file by path. The descriptor keeps the
    // contents alive, and they vanish when it closes, even after a crash.
    if (::unlink(name.c_str()) != 0) {
        ::unlink(name.c_str());
        throw Failure(Code::unsafeFile);
    }
    struct stat status{};
    // A link count of zero shows that no second name was made for the file before the unlink.
    if (::fstat(copy.get(), &status) != 0 || !isPrivate(status) || status.st_nlink != 0)
        throw Failure(Code::unsafeFile);
    return copy;
}

// Copies exactly the size seen at the first inspection, in pieces: 150,000 bytes go as 65,536,
// 65,536 and 18,928. Bytes appended meanwhile are not copied, and the later comparison refuses the
// changed size.
void copyWhole(int source, int copy, off_t size) {
    std::vector<char> buffer(kBuffer);
    off_t offset = 0;
    while (offset < size) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(size - offset, static_cast<off_t>(kBuffer)));
        // The offset is explicit, so an interrupted read is simply repeated at the same place.
        const ssize_t got = ::pread(source, buffer.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        // Zero bytes before the expected end mean that the file has shrunk since it was inspected.
        if (got <= 0) throw Failure(Code::invalid);
        std::size_t written = 0;
        while (written < static_cast<std::size_t>(got)) {
            // A write may take only part of the piece, so the rest is offered again until all of
            // it is stored.
            const ssize_t put = ::write(copy, buffer.data() + written, static_cast<std::size_t>(got) - written);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) throw Failure(Code::oversized);
            written += static_cast<std::size_t>(put);
        }
        offset += got;
    }
}

}  // namespace

std::optional<ConnectorQuibReplica::Snapshot> ConnectorQuibReplica::read(const std::string& directory,
                                                                         const std::string& hostID,
                                                                         const std::string& hostKey,
                                                                         const std::function<void()>& afterCopy) {
    const std::string path = directory + "/" + kFile;
    // Non-blocking so that a FIFO at the path cannot hold the reader; it fails the type check.
    UniqueFd source(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!source) {
        // Only a missing file means "no replica yet". Every other error, such as a link at the
        // path itself, is refused.
        if (errno == ENOENT) return std::nullopt;
        throw Failure(Code::unsafeFile);
    }
    struct stat before{};
    if (::fstat(source.get(), &before) != 0 || !isPrivate(before)) throw Failure(Code::unsafeFile);
    // The lower bound comes first, so the cast never sees a negative size. An empty file also
    // fails, with the same code as one that is too large.
    if (before.st_size < 1 || static_cast<uint64_t>(before.st_size) > kMaximumBytes) throw Failure(Code::oversized);

    UniqueFd copy = privateCopy();
    copyWhole(source.get(), copy.get(), before.st_size);
    if (afterCopy) afterCopy();

    struct stat after{};
    struct stat copied{};
    // Compares the open file and not the path. A writer that changed it in place is caught, while
    // one that renamed a new file over the path leaves the copied content valid.
    if (::fstat(source.get(), &after) != 0 || !unchanged(before, after)) throw Failure(Code::invalid);
    if (::fstat(copy.get(), &copied) != 0 || copied.st_size != before.st_size) throw Failure(Code::invalid);

    const Mapping mapping(copy.get(), static_cast<std::size_t>(before.st_size));
    // A mapping stays valid after its descriptor closes, so both files are released before the
    // long verification.
    source.reset();
    copy.reset();
    // The mapping ends with this function, so the result must own its data and keep no view into
    // the bytes.
    return decode(mapping.bytes(), hostID, hostKey);
}

QCoro::Task<std::optional<ConnectorQuibReplica::Snapshot>> ConnectorQuibReplica::load(std::string directory,
                                                                                      std::string hostID,
                                                                                      std::string hostKey) {
    // The strings move into the closure, so the worker thread does not depend on the caller's
    // copies.
    auto reading = inBackground([directory = std::move(directory), hostID = std::move(hostID),
                                 hostKey = std::move(hostKey)]() -> std::optional<Snapshot> {
        try {
            return read(directory, hostID, hostKey);
        } catch (const Failure&) {
            // Needs its own handler above std::exception, its base class; otherwise every code
            // would become invalid.
            throw;
        } catch (const std::exception&) {
            // Decoding, key, signature or ledger errors: the replica does not verify.
            throw Failure(Code::invalid);
        }
    });
    auto outcome = co_await reading;
    try {
        // A failure on the worker surfaces here, back in the awaiting coroutine. It is logged and
        // passed on, as the poll picks its status text by the code.
        co_return outcome.take();
    } catch (const Failure& failure) {
        qCInfo(lcCompanion) << "companion replica refused:" << failure.what();
        throw;
    }
}

}  // namespace vessik
