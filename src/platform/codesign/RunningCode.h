#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "common/Result.h"
#include "platform/codesign/CodeSignError.h"
#include "platform/codesign/CodeSignature.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/proc/ProcFs.h"

// The signature of the code a process runs. The process is pinned with a pidfd and its
// executable is opened through PID/exe, so the file checked is the one mapped in the process
// even when its path was since replaced or deleted; the process identity is read before and
// re-read after, so a pid that ended or was reused meanwhile fails with processGone.
// Results are cached per version of the executable file (device, inode, size, mtime, ctime).
namespace vessik::codesign {

struct RunningSignature {
    CodeSignature signature;
    proc::ProcessIdentity identity;
    bool executableDeleted = false;  // no link left: the file was deleted or replaced
};

class RunningCode {
public:
    // `procRoot` is "/proc" in the system; the verifier must outlive this object.
    explicit RunningCode(const CodeVerifier& verifier, std::string procRoot = "/proc");

    // The shared checker of the maker's anchor over the system's /proc.
    static RunningCode& maker();

    // Checked signature of the process's code (ad hoc passes with `adhoc` set).
    Result<RunningSignature, CodeSignError> check(pid_t pid) const;
    // The same, only while the pid still names exactly this process.
    Result<RunningSignature, CodeSignError> check(const proc::ProcessIdentity& expected) const;

    void clearCache() const;

private:
    using FileKey = std::tuple<dev_t, ino_t, off_t, long, long, long, long>;
    Result<RunningSignature, CodeSignError> checkPinned(pid_t pid,
                                                        const std::optional<proc::ProcessIdentity>& expected) const;

    const CodeVerifier& m_verifier;
    proc::ProcFs m_procfs;
    std::string m_root;
    mutable std::mutex m_mutex;
    mutable std::map<FileKey, Result<CodeSignature, CodeSignError>> m_cache;
};

}  // namespace vessik::codesign
