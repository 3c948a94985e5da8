#include "platform/codesign/RunningCode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Pidfd.h"
#include "common/UniqueFd.h"
#include "platform/codesign/MakerTrust.h"

namespace vessik::codesign {
namespace {

constexpr std::size_t kCacheLimit = 512;

Failure<CodeSignError> gone() { return Failure(CodeSignError{CodeSignErrc::processGone, {}}); }

}  // namespace

RunningCode::RunningCode(const CodeVerifier& verifier, std::string procRoot)
    : m_verifier(verifier), m_procfs(procRoot), m_root(std::move(procRoot)) {}

RunningCode& RunningCode::maker() {
    static RunningCode running(CodeVerifier::maker());
    return running;
}

void RunningCode::clearCache() const {
    const std::lock_guard lock(m_mutex);
    m_cache.clear();
}

Result<RunningSignature, CodeSignError> RunningCode::check(pid_t pid) const { return checkPinned(pid, std::nullopt); }

Result<RunningSignature, CodeSignError> RunningCode::check(const proc::ProcessIdentity& expected) const {
    return checkPinned(expected.pid, expected);
}

Result<RunningSignature, CodeSignError> RunningCode::checkPinned(
    pid_t pid, const std::optional<proc::ProcessIdentity>& expected) const {
    if (pid <= 0) return gone();
    // The pidfd keeps this process's pid from being handed to another one while we look,
    // as long as the process has not already been reaped.
    const UniqueFd pin = pidfdOpen(pid);
    if (!pin && m_root == "/proc") return gone();
    const auto before = m_procfs.identity(pid);
    if (!before || (expected && *before != *expected)) return gone();

    const std::string exe = m_root + "/" + std::to_string(pid) + "/exe";
    UniqueFd file(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status{};
    if (!file || ::fstat(file.get(), &status) != 0) {
        if (!m_procfs.matches(*before)) return gone();
        return Failure(CodeSignError{CodeSignErrc::io, "executable"});
    }
    if (!S_ISREG(status.st_mode)) return Failure(CodeSignError{CodeSignErrc::unsupportedFile, "executable"});

    const FileKey key{status.st_dev,          status.st_ino,         status.st_size,        status.st_mtim.tv_sec,
                      status.st_mtim.tv_nsec, status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    std::optional<Result<CodeSignature, CodeSignError>> verdict;
    {
        const std::lock_guard lock(m_mutex);
        if (const auto found = m_cache.find(key); found != m_cache.end()) verdict = found->second;
    }
    if (!verdict) {
        verdict = m_verifier.verifyOpenFile(file.get());
        // A file still being written is not cached: its ctime will move on.
        struct stat after{};
        if (::fstat(file.get(), &after) == 0 && after.st_ctim.tv_sec == status.st_ctim.tv_sec &&
            after.st_ctim.tv_nsec == status.st_ctim.tv_nsec && after.st_size == status.st_size) {
            const std::lock_guard lock(m_mutex);
            if (m_cache.size() >= kCacheLimit) m_cache.clear();
            m_cache.insert_or_assign(key, *verdict);
        }
    }
    // Re-read last: the answer holds only for the process that was there all along.
    if (!m_procfs.matches(*before)) return gone();
    if (!*verdict) return Failure(verdict->error());
    return RunningSignature{**verdict, *before, status.st_nlink == 0};
}

}  // namespace vessik::codesign
