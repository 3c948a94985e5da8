#pragma once

namespace vessik::dirsafe {

// The one reason line a run may print on standard error.
enum class Reason {
    pathInvalid,
    fileNotFound,
    permissionDenied,
    fileUnavailable,
    notRegular,
    changed,
};

const char* reasonText(Reason reason);
void printReason(Reason reason);

// The reason line for a failed open, from the current errno.
void open_failure();

}  // namespace vessik::dirsafe
