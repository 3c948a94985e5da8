#pragma once

#include <string>

// The user's Trash in the freedesktop.org layout: "files" holds the trashed items, "info" one
// "<name>.trashinfo" per item with its original path and the time it was trashed.
namespace vessik::trash {

// $XDG_DATA_HOME/Trash, or ~/.local/share/Trash without it.
std::string standardFolder();

// Moves `item` into `trashFolder`: claims a free name by creating its info file exclusively,
// writes it, then renames the item in. Only a rename: an item on another file system than the
// Trash is left where it is (EXDEV), never copied. Throws std::system_error; after a failure the
// item is where it was and no info file of it remains.
void moveToTrash(const std::string& item, const std::string& trashFolder);

}  // namespace vessik::trash
