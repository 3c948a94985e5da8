/*
 * Establishes whether a bundle or a running process is a genuine copy of this application, and
 * whether a process of this user still runs code from a bundle. The bundle check reads Info.plist,
 * then has the signature verified, and yields build number and code hash. The in-use check walks
 * the process list and compares resolved executable paths; for an executable deleted from disk it
 * compares code hashes collected from the bundle instead. Doubt about a bundle is thrown as
 * untrusted, doubt about a process as busy.
 */
#include "updates/ConnectorInstallation.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <QLoggingCategory>

#include "common/UniqueFd.h"
#include "common/Unicode.h"
#include "platform/bundle/InfoPlist.h"
#include "platform/codesign/CodeVerifier.h"
#include "platform/codesign/RunningCode.h"
#include "platform/codesign/SignedFile.h"
#include "platform/proc/ProcFs.h"
#include "updates/UpdatesLog.h"

namespace vessik {
namespace {

constexpr std::size_t kInfoPlistMax = 1 << 20;
constexpr std::string_view kElfMagic{
    "\x7f"
    "ELF",
    4};
constexpr std::string_view kDeletedSuffix = " (deleted)";

using Failure = ConnectorInstallation::Failure;

[[noreturn]] void untrusted() { throw Failure(Failure::untrusted); }
[[noreturn]] void busy() { throw Failure(Failure::busy); }

// Info.plist's bytes; a read error is thrown as the system reports it.
std::string readInfoPlist(const std::string& bundle) {
    const std::string path = bundle + "/Contents/Info.plist";
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "Info.plist");
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throw std::system_error(errno, std::generic_category(), "Info.plist");
        if (count == 0) return bytes;
        // Tested before appending: exactly 1048576 bytes pass, one more throws EFBIG.
        if (bytes.size() + static_cast<std::size_t>(count) > kInfoPlistMax)
            throw std::system_error(EFBIG, std::generic_category(), "Info.plist");
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// Digits only (leading zeros allowed), within int64, at least 1.
std::optional<int64_t> buildNumber(const std::string& text) {
    // The digit test comes first because from_chars alone would take "-3". "007" gives 7; "1.2"
    // and "0" give nothing, as does 9223372036854775808, one past int64.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) return std::nullopt;
    return value;
}

std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The extension of the last path component, as a URL reports it: none for ".app" alone.
std::string pathExtension(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::string name = trimmed.substr(trimmed.rfind('/') == std::string::npos ? 0 : trimmed.rfind('/') + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Works on the text alone: "/a/./b/../c/" becomes "/a/c", and symbolic links are not looked up.
std::string standardized(const std::string& path) {
    std::string normal = std::filesystem::path(path).lexically_normal().string();
    return withoutTrailingSlashes(normal.empty() ? path : normal);
}

// realpath needs the path to exist; for one that has gone, the textual form stands in, with its
// links unresolved.
std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer)) return buffer;
    return standardized(path);
}

// Gone: its identity cannot be read (zombies count as gone), or the pid names no living process.
bool processGone(const proc::ProcFs& procfs, pid_t pid) { return !procfs.identity(pid) || procfs.isGone(pid); }

// There are two ways to give up: a folder that cannot be listed or lies more than 64 levels down
// sets `failed`, which stops the whole recursion, while an unacceptable entry throws at once.
// executableHashes turns the flag into the same untrusted failure.
void collectHashes(const std::string& folder, std::set<ConnectorInstallation::TruncatedCodeHash>& hashes, bool& failed,
                   int depth) {
    if (failed) return;
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(folder.c_str()), &::closedir);
    if (!directory || depth > 64) {
        failed = true;
        return;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory.get());
        if (!entry) {
            if (errno != 0) failed = true;
            return;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        const std::string path = folder + "/" + std::string(name);
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0) untrusted();
        if (S_ISDIR(status.st_mode)) {
            collectHashes(path, hashes, failed, depth + 1);
            if (failed) return;
            continue;
        }
        if (!S_ISREG(status.st_mode)) untrusted();  // symbolic links among them
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!fd) untrusted();
        char magic[4];
        const ssize_t count = ::pread(fd.get(), magic, sizeof magic, 0);
        // Content decides, not name or mode: data, scripts and files under four bytes add no hash,
        // while a file with the ELF magic must carry signing information.
        if (count != static_cast<ssize_t>(sizeof magic)) continue;
        if (std::string_view(magic, sizeof magic) != kElfMagic) continue;
        // The signing information as recorded; trust is not the question here.
        const auto file = codesign::readSignedFile(fd.get(), false);
        if (!file) untrusted();
        ConnectorInstallation::TruncatedCodeHash hash{};
        // Hashes are cut to their first 20 bytes here and in isInUse; both cuts must stay alike or
        // no match is found.
        std::copy_n(file->directoryHash.begin(), hash.size(), hash.begin());
        hashes.insert(hash);
    }
}

}  // namespace

const char* ConnectorInstallation::Failure::what() const noexcept {
    switch (m_case) {
    case untrusted: return "untrusted";
    case unsafePath: return "unsafePath";
    case busy: return "busy";
    case installFailed: return "installFailed";
    case applicationStillRunning: return "applicationStillRunning";
    }
    return "installation failure";
}

// Attributes and Info.plist are read before most verdicts, so a folder without a readable
// Info.plist ends in a system_error even when its name alone would make it untrusted. The
// signature check, the costly step, comes last and ties the plain-text identifier to the team.
ConnectorInstallation::Identity ConnectorInstallation::identity(const std::string& bundle) {
    struct stat status{};
    if (::lstat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) untrusted();
    const auto type = std::filesystem::status(bundle).type();  // throws filesystem_error
    const std::string bytes = readInfoPlist(bundle);
    const auto info = InfoPlist::parse(bytes);
    if (!info) throw std::runtime_error("Info.plist is not a property list");

    if (pathExtension(bundle) != "app") untrusted();
    if (type != std::filesystem::file_type::directory) untrusted();
    if (info->string("CFBundleIdentifier") != std::optional<std::string>(bundleID)) untrusted();
    const auto version = info->string("CFBundleVersion");
    const auto build = version ? buildNumber(*version) : std::nullopt;
    if (!build) untrusted();

    const codesign::Requirement requirement{bundleID, std::string(teamID)};
    const auto signature = codesign::CodeVerifier::maker().verify(bundle, requirement, codesign::Validation{true});
    if (!signature) {
        qCInfo(updatesLog) << "bundle signature refused:" << codesign::describe(signature.error().code)
                           << signature.error().detail.c_str();
        untrusted();
    }
    // The hash is kept as raw bytes, which may include NUL, so the length is passed explicitly.
    const auto& hash = signature->directoryHash;
    return Identity{*build, std::string(reinterpret_cast<const char*>(hash.data()), hash.size())};
}

// A pid that is not positive and a process that cannot be checked both read as false. Team and
// identifier count only for a signature that is not ad hoc.
bool ConnectorInstallation::trustedRunningInterface(pid_t pid) {
    if (pid <= 0) return false;
    const auto running = codesign::RunningCode::maker().check(pid);
    return running && !running->signature.adhoc && running->signature.team == teamID &&
           running->signature.identifier == bundleID;
}

// Equal normalized text is enough, even where nothing exists; otherwise both paths must exist and
// share device and inode, which catches two spellings of one object that the text cannot show.
bool ConnectorInstallation::sameLocation(const std::string& first, const std::string& second) {
    if (standardized(first) == standardized(second)) return true;
    struct stat a{};
    struct stat b{};
    return ::lstat(first.c_str(), &a) == 0 && ::lstat(second.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

// A process of this user is passed over only for a definite reason: it is gone, has no executable,
// runs from memory only, lies outside the bundle, or has a hash the bundle lacks. Otherwise the
// answer is true or an exception, so false means the whole list was accounted for.
bool ConnectorInstallation::isInUse(const std::string& bundle) {
    const proc::ProcFs procfs;
    const auto pids = procfs.processes();
    if (pids.empty()) busy();  // this process at least is listed when /proc can be read
    const uid_t user = ::getuid();
    // The closing slash keeps "/Applications/A.app" from matching "/Applications/A.app2/run".
    const std::string prefix = resolved(bundle) + "/";
    // Filled at the first deleted executable and reused for later ones, as it means walking the
    // whole bundle.
    std::optional<std::set<TruncatedCodeHash>> hashes;

    for (const pid_t pid : pids) {
        if (pid <= 0) continue;
        const auto identity = procfs.identity(pid);
        if (!identity || identity->uid != user) continue;
        auto link = procfs.executableLink(pid);
        if (!link) {
            const int error = link.error();
            // A process may exit between the listing and this read; only one still alive leaves
            // the answer uncertain.
            if (processGone(procfs, pid)) continue;
            // No executable at all (a kernel thread, or a process that has released its memory
            // on its way out) runs no code from any bundle.
            if (error == ENOENT) continue;
            qCWarning(updatesLog) << "executable of a process unreadable, errno" << error;
            busy();
        }
        const std::string target = std::move(link).value();
        if (!unicode::isValidUtf8(target)) busy();

        bool deleted = false;
        // The kernel adds this suffix for an unlinked file, but a real name can end the same way,
        // so the link count of the opened executable decides.
        if (target.ends_with(kDeletedSuffix)) {
            const UniqueFd file = procfs.openExecutable(pid);
            struct stat status{};
            if (!file || ::fstat(file.get(), &status) != 0) {
                if (processGone(procfs, pid)) continue;
                busy();
            }
            deleted = status.st_nlink == 0;
            // Code run from an anonymous memory file never lay on a path, in a bundle or elsewhere.
            if (deleted && target.starts_with("/memfd:")) continue;
        }
        if (!deleted) {
            // Both sides are resolved, so a symbolic link on the way to the bundle does not hide a
            // match.
            if (resolved(target).starts_with(prefix)) return true;
            continue;
        }
        // The file is gone from its path: match the running code by its hash.
        const auto running = codesign::RunningCode::maker().check(*identity);
        if (!running) {
            if (running.error().code == codesign::CodeSignErrc::processGone) continue;
            busy();
        }
        if (!hashes) hashes = executableHashes(bundle);
        TruncatedCodeHash hash{};
        std::copy_n(running->signature.directoryHash.begin(), hash.size(), hash.begin());
        if (hashes->count(hash)) return true;
    }
    return false;
}

std::set<ConnectorInstallation::TruncatedCodeHash> ConnectorInstallation::executableHashes(const std::string& bundle) {
    std::set<TruncatedCodeHash> hashes;
    bool failed = false;
    collectHashes(withoutTrailingSlashes(bundle), hashes, failed, 0);
    // An empty set is refused too: isInUse would match nothing against it and could report the
    // bundle as unused.
    if (failed || hashes.empty()) untrusted();
    return hashes;
}

}  // namespace vessik
