#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "common/Result.h"
#include "common/UniqueFd.h"

// Reading files that only the user may have written: opened without following a final
// symbolic link, checked on the open descriptor, read with a cap.
namespace vessik {

enum class FileCheck {
    missing,       // no such file (ENOENT) or a folder on the way is missing
    unopenable,    // open failed for another reason, a symbolic link among them
    notRegular,    // a directory, FIFO, socket or device
    foreignOwner,  // owned by another user
    unsafeMode,    // a forbidden permission bit is set
    linked,        // more than one hard link where exactly one is required
    tooLarge,      // larger than the cap
    readFailed,
    changed,  // device, inode, size, mtime or ctime differ after the read
};

const char* describe(FileCheck check);

struct PrivateFileRules {
    mode_t forbiddenModeBits = 077;  // 022 where only write bits matter
    bool requireSingleLink = false;
    std::optional<uid_t> owner;  // the real user id when not given (never the effective one)
};

// What identifies one version of a file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified{};
    struct timespec changed{};

    static FileIdentity of(const struct stat& st);
    bool operator==(const FileIdentity& other) const;
};

struct OpenedFile {
    UniqueFd fd;
    struct stat status{};
};

// The first rule that the status of an open file breaks, or nothing when it keeps them all.
std::optional<FileCheck> judgePrivateFile(const struct stat& status, const PrivateFileRules& rules = {});

// Opens read-only with O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK|O_NOCTTY (a FIFO never blocks) and
// applies the rules to fstat of the descriptor.
Result<OpenedFile, FileCheck> openPrivateFile(const std::string& path, const PrivateFileRules& rules = {});

// Opens as above and reads the whole file. A file larger than `maxBytes` fails with tooLarge
// and nothing beyond maxBytes+1 is ever read. With `requireUnchanged`, the file's identity
// after the read must equal its identity before it.
Result<std::string, FileCheck> readPrivateFile(const std::string& path, std::size_t maxBytes,
                                               const PrivateFileRules& rules = {}, bool requireUnchanged = false);

// Reads a regular file of any owner, following links (files the application ships with),
// with the same cap as readPrivateFile.
Result<std::string, FileCheck> readRegularFile(const std::string& path, std::size_t maxBytes);

// The folder part of a path as open(2) wants it: "." when there is no slash, "/" for a name
// directly in the root.
std::string parentFolder(const std::string& path);

// Writes `bytes` to a new temporary file beside `path` (mode `mode`), fsyncs it, renames it
// over `path` and fsyncs the folder. On failure the temporary file is removed and `path` is
// untouched, except when only the folder's fsync failed: then `path` already holds `bytes`.
std::error_code writeFileAtomically(const std::string& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace vessik
