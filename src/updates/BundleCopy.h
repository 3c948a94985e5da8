#pragma once

#include <string>

namespace vessik {

// Copies the folder tree at `source` to `destination`, which must not exist yet: symbolic links
// stay links, and every file and folder keeps its permission bits, its access and modification
// times and its extended attributes (those the file system lets this user set). Anything that
// is neither a folder, a regular file nor a symbolic link stops the copy. Nothing is followed
// through a symbolic link on either side. Throws std::system_error; a partial copy is left for
// the caller to remove.
void copyBundle(const std::string& source, const std::string& destination);

}  // namespace vessik
