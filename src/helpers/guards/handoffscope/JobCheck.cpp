#include "helpers/guards/handoffscope/JobCheck.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/Sysexits.h"
#include "common/UniqueFd.h"
#include "common/WriteAll.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/MakerTrust.h"
#include "platform/codesign/RunningCode.h"
#include "platform/proc/ProcFs.h"

extern char** environ;

namespace vessik::handoffscope {
namespace {

constexpr unsigned kJobsentryAlarmSeconds = 5;
constexpr std::size_t kMaxJobsentrySize = 64 * 1024 * 1024;

// A sealed memory copy of the file: nothing can change its bytes after this returns.
UniqueFd sealedCopy(const std::string& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    struct stat st{};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::size_t>(st.st_size) > kMaxJobsentrySize) {
        return UniqueFd();
    }
    UniqueFd memory(::memfd_create("jobsentry", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory) return UniqueFd();
    std::vector<char> buffer(64 * 1024);
    std::size_t total = 0;
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return UniqueFd();
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > kMaxJobsentrySize ||
            !writeAll(memory.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return UniqueFd();
        }
    }
    if (::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
        return UniqueFd();
    }
    return memory;
}

}  // namespace

bool verifyJob(const proc::ProcFs& procfs, const std::string& barrier, const Inspection& inspection,
               const JobCandidate& candidate) {
    const auto self = proc::ownExecutable();
    const auto own = codesign::RunningCode::maker().check(::getpid());
    if (!self || !own || own->signature.adhoc || own->signature.team.empty()) return false;
    const std::string jobsentry = self->substr(0, self->rfind('/')) + "/jobsentry";

    const UniqueFd code = sealedCopy(jobsentry);
    if (!code) return false;
    const codesign::Requirement requirement{std::string(codesign::componentPrefix()) + "jobsentry",
                                            own->signature.team};
    const auto checked = codesign::CodeVerifier::maker().verifyOpenFile(code.get());
    if (!checked || codesign::checkRequirement(checked.value(), requirement)) return false;

    const std::vector<std::string> words = {jobsentry,
                                            "--verify",
                                            barrier,
                                            candidate.jobId,
                                            std::to_string(inspection.node.identity.pid),
                                            inspection.argumentRoot,
                                            std::to_string(candidate.runner.pid)};
    std::vector<char*> argv;
    for (const auto& word : words) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::alarm(kJobsentryAlarmSeconds);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0) ::_exit(kExitTempFail);
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        ::fexecve(code.get(), argv.data(), environ);
        ::_exit(kExitTempFail);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    const auto runner = procfs.snapshot(candidate.runner.pid);
    return runner && runner->identity == candidate.runner && runner->effectiveUid == ::getuid() &&
           runner->parent == inspection.node.identity.pid;
}

}  // namespace vessik::handoffscope
