// dirsafe's request on standard input: four NUL-ended fields read from a descriptor. Any bytes
// are either refused or give NUL-terminated fields whose numbers are the fields' digits.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "FuzzCheck.h"
#include "common/UniqueFd.h"
#include "helpers/tools/dirsafe/WorkspaceRequest.h"

using namespace vessik;
using dirsafe::WorkspaceRequest;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const int fd = ::memfd_create("dirsafe-request", MFD_CLOEXEC);
    if (fd < 0) fuzz::broken("memfd_create");
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size) ||
        ::lseek(fd, 0, SEEK_SET) != 0)
        fuzz::broken("writing the request");

    auto request = std::make_unique<WorkspaceRequest>();
    if (!request->read(fd)) return 0;
    const auto field = [](const char* buffer, std::size_t capacity) {
        const auto length = ::strnlen(buffer, capacity);
        fuzz::require(length > 0 && length < capacity, "an accepted field is non-empty and NUL-ended");
        return std::string(buffer, length);
    };
    const std::string root = field(request->root, sizeof request->root);
    const std::string path = field(request->path, sizeof request->path);
    fuzz::require(root.front() == '/', "the root is absolute");
    fuzz::require(path.front() != '/' && path.back() != '/' && path.find("//") == std::string::npos,
                  "the path is relative, without empty components");
    uint64_t number = 0;
    fuzz::require(dirsafe::number(request->device, number) && number == request->deviceNumber, "device number");
    fuzz::require(dirsafe::number(request->inode, number) && number == request->inodeNumber, "inode number");
    return 0;
}
