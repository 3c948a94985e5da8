#include "helpers/tools/dirsafe/ReasonLine.h"

#include <unistd.h>

#include <cerrno>

#include "common/JsonLine.h"

namespace vessik::dirsafe {

const char* reasonText(Reason reason) {
    switch (reason) {
    case Reason::pathInvalid: return "WORKSPACE_PATH_INVALID";
    case Reason::fileNotFound: return "WORKSPACE_FILE_NOT_FOUND";
    case Reason::permissionDenied: return "WORKSPACE_FILE_PERMISSION_DENIED";
    case Reason::fileUnavailable: return "WORKSPACE_FILE_UNAVAILABLE";
    case Reason::notRegular: return "WORKSPACE_FILE_NOT_REGULAR";
    case Reason::changed: return "WORKSPACE_FILE_CHANGED";
    }
    return "WORKSPACE_FILE_UNAVAILABLE";
}

void printReason(Reason reason) { writeLine(STDERR_FILENO, reasonText(reason)); }

void open_failure() {
    switch (errno) {
    case ENOENT: printReason(Reason::fileNotFound); break;
    case EACCES:
    case EPERM: printReason(Reason::permissionDenied); break;
    // A symbolic link on the way (ELOOP, or ENOTDIR where a directory was required) lands here too.
    default: printReason(Reason::fileUnavailable); break;
    }
}

}  // namespace vessik::dirsafe
