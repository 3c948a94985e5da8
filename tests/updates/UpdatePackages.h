#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Update packages for tests: tars of signed bundles, and tars with entries no genuine package
// holds.
namespace vessik::test {

struct TarEntry {
    enum Type { file, folder, link, hardLink, fifo, device } type = file;
    std::string name;
    std::string content;  // file bytes, or the link's target
    mode_t mode = 0644;
};

// Writes a POSIX tar of the entries, in order.
void writeTar(const std::string& path, const std::vector<TarEntry>& entries);
// The entries of a folder tree, named below `top`, folders first.
std::vector<TarEntry> entriesOf(const std::string& folder, const std::string& top);
// A tar of the folder tree as "<top>/...".
void tarFolder(const std::string& folder, const std::string& top, const std::string& path);

std::string sha256File(const std::string& path);

}  // namespace vessik::test
