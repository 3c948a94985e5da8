// Update package extraction: any bytes either are refused or give a bundle folder inside the
// destination, and nothing below the destination is a device, a FIFO, a set-id file or a link
// that leaves the bundle.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "FuzzCheck.h"
#include "updates/UpdatePackage.h"

using namespace vessik;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const int source = ::memfd_create("package", MFD_CLOEXEC);
    if (source < 0) return 0;
    if (size > 0 && ::write(source, data, size) != static_cast<ssize_t>(size)) {
        ::close(source);
        return 0;
    }
    ::lseek(source, 0, SEEK_SET);
    char pattern[] = "/tmp/vessik-fuzz-package-XXXXXX";
    if (!::mkdtemp(pattern)) {
        ::close(source);
        return 0;
    }
    const std::string root = pattern;
    const auto extracted = extractPackage(source, root, PackageLimits{.totalBytes = 1 << 20, .entries = 256});
    ::close(source);
    if (extracted) fuzz::require(extracted->starts_with(root + "/") && extracted->ends_with(".app"), "bundle inside");
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        struct stat status{};
        if (::lstat(it->path().c_str(), &status) != 0) continue;
        fuzz::require(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode), "plain types");
        if (!S_ISLNK(status.st_mode)) fuzz::require((status.st_mode & 07022) == 0, "no set-id or shared write");
        if (S_ISLNK(status.st_mode)) {
            const auto target = fs::weakly_canonical(it->path().parent_path() / fs::read_symlink(it->path()), error);
            if (!error) fuzz::require(target.string().starts_with(root + "/"), "links stay inside");
            error.clear();
        }
    }
    fs::remove_all(root, error);
    return 0;
}
