#include "updates/UpdatePackage.h"

#include <sys/stat.h>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace vessik {

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The components of an entry's path, "." dropped; none for an absolute path, a ".." or an
// empty component inside the path.
std::optional<std::vector<std::string>> relativeComponents(std::string_view path) {
    if (path.empty() || path.front() == '/') return std::nullopt;
    if (path.back() == '/') path.remove_suffix(1);  // a folder entry
    std::vector<std::string> components;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "..") return std::nullopt;
        if (part != ".") components.emplace_back(part);
        start = end + 1;
    }
    if (components.empty()) return std::nullopt;
    return components;
}

// A symbolic link may point only at something inside the bundle folder it sits in. ".." is
// allowed only as a leading run: after a name it would climb from wherever that name, perhaps
// another link, leads, and a chain of such links could leave the tree.
bool linkStaysInside(const std::vector<std::string>& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t depth = entry.size() - 1;  // folders above the link, the bundle folder included
    bool named = false;
    std::size_t start = 0;
    while (start <= target.size()) {
        const std::size_t end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (named || depth <= 1) return false;
            --depth;
        } else if (!part.empty() && part != ".") {
            named = true;
        }
        start = end + 1;
    }
    return true;
}

std::string join(const std::vector<std::string>& components) {
    std::string path;
    for (const auto& part : components) path += (path.empty() ? "" : "/") + part;
    return path;
}

}  // namespace

const char* describe(PackageRefusal refusal) {
    switch (refusal) {
    case PackageRefusal::unreadable: return "unreadable package";
    case PackageRefusal::unsafeEntry: return "unsafe entry";
    case PackageRefusal::tooLarge: return "package too large";
    case PackageRefusal::noBundle: return "no single bundle";
    case PackageRefusal::untrusted: return "untrusted bundle";
    case PackageRefusal::notNewer: return "build not newer";
    case PackageRefusal::notStarted: return "copy not started";
    case PackageRefusal::folderUnsafe: return "installer folder unsafe";
    }
    return "refused";
}

Result<std::string, PackageRefusal> extractPackage(int sourceFd, const std::string& destination,
                                                   const PackageLimits& limits) {
    ReadArchive reader(archive_read_new(), &archive_read_free);
    WriteArchive writer(archive_write_disk_new(), &archive_write_free);
    if (!reader || !writer) return Failure(PackageRefusal::unreadable);
    archive_read_support_format_tar(reader.get());  // the tar family alone, uncompressed
    if (archive_read_open_fd(reader.get(), sourceFd, 64 * 1024) != ARCHIVE_OK)
        return Failure(PackageRefusal::unreadable);
    // Folders come before their contents in a package, so none is made on the way with a mode
    // the package did not choose. Paths are checked here before they are joined to the destination; libarchive still
    // refuses "..", and writing through a link.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE |
                                                     ARCHIVE_EXTRACT_NO_AUTODIR);

    std::string top;
    uint64_t total = 0;
    std::size_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK) return Failure(PackageRefusal::unreadable);
        if (++count > limits.entries) return Failure(PackageRefusal::tooLarge);

        const char* name = archive_entry_pathname(entry);
        const auto components = name ? relativeComponents(name) : std::nullopt;
        if (!components) return Failure(PackageRefusal::unsafeEntry);
        if (top.empty()) top = components->front();
        if (components->front() != top || !top.ends_with(".app") || top.size() <= 4)
            return Failure(PackageRefusal::noBundle);
        if (archive_entry_hardlink(entry)) return Failure(PackageRefusal::unsafeEntry);

        const mode_t type = archive_entry_filetype(entry);
        mode_t mode = archive_entry_perm(entry) & 0755;  // no set-id, sticky or shared write bits
        if (type == AE_IFREG) {
            const la_int64_t size = archive_entry_size(entry);
            if (size < 0 || !archive_entry_size_is_set(entry)) return Failure(PackageRefusal::unsafeEntry);
            total += static_cast<uint64_t>(size);
            if (total > limits.totalBytes) return Failure(PackageRefusal::tooLarge);
            mode |= 0600;
        } else if (type == AE_IFDIR) {
            mode |= 0700;
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*components, target)) return Failure(PackageRefusal::unsafeEntry);
        } else {
            return Failure(PackageRefusal::unsafeEntry);  // devices, FIFOs, sockets
        }
        if (components->size() == 1 && type != AE_IFDIR) return Failure(PackageRefusal::noBundle);
        archive_entry_set_perm(entry, mode);
        const std::string path = destination + "/" + join(*components);
        archive_entry_set_pathname(entry, path.c_str());

        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return Failure(PackageRefusal::unsafeEntry);
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int read;
            while ((read = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return Failure(PackageRefusal::unreadable);
            }
            if (read != ARCHIVE_EOF) return Failure(PackageRefusal::unreadable);
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return Failure(PackageRefusal::unreadable);
    }
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failure(PackageRefusal::unreadable);
    if (top.empty()) return Failure(PackageRefusal::noBundle);
    const std::string bundle = destination + "/" + top;
    struct stat status{};
    if (::lstat(bundle.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return Failure(PackageRefusal::noBundle);
    return bundle;
}

}  // namespace vessik
