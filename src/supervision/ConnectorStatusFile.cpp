#include "supervision/ConnectorStatusFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/PrivateFile.h"
#include "common/PrivateFolder.h"
#include "platform/proc/ProcFs.h"

namespace vessik {

namespace {

const char* describe(StatusFileError::Code code) {
    switch (code) {
    case StatusFileError::Code::noPermission: return "status file or its folder is not private";
    case StatusFileError::Code::unknown: return "status file cannot be opened";
    case StatusFileError::Code::corruptFile: return "status record is not current or its process is gone";
    case StatusFileError::Code::readFailed: return "status file cannot be read";
    case StatusFileError::Code::tooLarge: return "status file is too large";
    }
    return "status file refused";
}

void requirePrivateFolder(const std::string& path) {
    const auto folder = checkPrivatePath(path);
    if (folder) return;
    if (folder.error().check == PrivatePathCheck::unreadable)
        throw std::system_error(folder.error().error, "status folder");
    throw StatusFileError(StatusFileError::Code::noPermission);
}

StatusFileError::Code codeFor(FileCheck check) {
    switch (check) {
    case FileCheck::missing:
    case FileCheck::unopenable: return StatusFileError::Code::unknown;
    case FileCheck::notRegular:
    case FileCheck::foreignOwner:
    case FileCheck::unsafeMode:
    case FileCheck::linked: return StatusFileError::Code::noPermission;
    case FileCheck::tooLarge: return StatusFileError::Code::tooLarge;
    case FileCheck::readFailed:
    case FileCheck::changed: return StatusFileError::Code::readFailed;
    }
    return StatusFileError::Code::readFailed;
}

// The named process exists, is no zombie, and belongs to this user.
bool livesAsOurs(int32_t pid) {
    if (pid <= 0) return false;
    const auto identity = proc::ProcFs().identity(pid);
    return identity && (identity->uid == ::getuid() || ::geteuid() == 0);
}

}  // namespace

StatusFileError::StatusFileError(Code code) : std::runtime_error(describe(code)), m_code(code) {}

std::string ConnectorStatusFile::folderPath(const std::string& stateDirectory) {
    return stateDirectory + "/peer-direct-v1";
}

std::string ConnectorStatusFile::desktopPath(const std::string& stateDirectory) {
    return folderPath(stateDirectory) + "/desktop";
}

std::string ConnectorStatusFile::filePath(const std::string& stateDirectory) {
    return desktopPath(stateDirectory) + "/status.json";
}

ConnectorDesktopStatus ConnectorStatusFile::read(const std::string& stateDirectory, TimePoint now) {
    requirePrivateFolder(folderPath(stateDirectory));
    requirePrivateFolder(desktopPath(stateDirectory));

    // The checks run on the open descriptor, so they hold for the bytes decoded below even when
    // the runtime replaces the file in between.
    auto bytes =
        readPrivateFile(filePath(stateDirectory), kMaxBytes,
                        PrivateFileRules{.forbiddenModeBits = 077, .requireSingleLink = false, .owner = ::getuid()});
    if (!bytes) throw StatusFileError(codeFor(bytes.error()));

    auto status = ConnectorDesktopStatus::decode(*bytes);
    if (!status.isCurrent(now) || !livesAsOurs(status.pid)) throw StatusFileError(StatusFileError::Code::corruptFile);
    return status;
}

}  // namespace vessik
