#pragma once

#include <string>

// A folder the application could not write into, and why, in the words the user reads: the
// folder and the system's reason by name, so a full disk never reads as a permission problem.
namespace vessik::FolderWriteFailure {

// "ENOSPC", "EACCES", ...; "errno N" for a number without a name.
std::string errorName(int error);

// The diagnostic report could not be saved in `folder` (`error` from the failed call).
std::string reportNotSaved(const std::string& folder, int error);
// The report itself could not be made or was over its size limit.
std::string reportUnusable();
// The state folder `folder` (or a folder inside it) cannot be written.
std::string stateNotWritable(const std::string& folder, int error);

}  // namespace vessik::FolderWriteFailure
