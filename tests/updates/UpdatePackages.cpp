#include "UpdatePackages.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "common/Sha256.h"
#include "support/TempDir.h"

namespace vessik::test {

namespace fs = std::filesystem;

void writeTar(const std::string& path, const std::vector<TarEntry>& entries) {
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), &archive_write_free);
    archive_write_set_format_pax_restricted(writer.get());
    ASSERT_EQ(archive_write_open_filename(writer.get(), path.c_str()), ARCHIVE_OK);
    for (const auto& item : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), &archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_perm(entry.get(), item.mode);
        switch (item.type) {
        case TarEntry::file:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.content.size()));
            break;
        case TarEntry::folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
        case TarEntry::link:
            archive_entry_set_filetype(entry.get(), AE_IFLNK);
            archive_entry_set_symlink(entry.get(), item.content.c_str());
            break;
        case TarEntry::hardLink:
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_hardlink(entry.get(), item.content.c_str());
            break;
        case TarEntry::fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
        case TarEntry::device:
            archive_entry_set_filetype(entry.get(), AE_IFCHR);
            archive_entry_set_rdev(entry.get(), makedev(1, 3));
            break;
        }
        ASSERT_EQ(archive_write_header(writer.get(), entry.get()), ARCHIVE_OK) << archive_error_string(writer.get());
        if (item.type == TarEntry::file && !item.content.empty()) {
            ASSERT_EQ(archive_write_data(writer.get(), item.content.data(), item.content.size()),
                      static_cast<la_ssize_t>(item.content.size()));
        }
    }
    ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
}

std::vector<TarEntry> entriesOf(const std::string& folder, const std::string& top) {
    std::vector<TarEntry> entries{{TarEntry::folder, top, {}, 0755}};
    std::vector<fs::path> paths;
    for (const auto& item : fs::recursive_directory_iterator(folder)) paths.push_back(item.path());
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        struct stat status{};
        ::lstat(path.c_str(), &status);
        const std::string name = top + "/" + path.lexically_relative(folder).string();
        const mode_t mode = status.st_mode & 07777;
        if (S_ISDIR(status.st_mode)) entries.push_back({TarEntry::folder, name, {}, mode});
        else if (S_ISLNK(status.st_mode))
            entries.push_back({TarEntry::link, name, fs::read_symlink(path).string(), mode});
        else entries.push_back({TarEntry::file, name, readFile(path), mode});
    }
    return entries;
}

void tarFolder(const std::string& folder, const std::string& top, const std::string& path) {
    writeTar(path, entriesOf(folder, top));
}

std::string sha256File(const std::string& path) { return Sha256::hex(readFile(path)); }

}  // namespace vessik::test
