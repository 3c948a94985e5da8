#include "platform/codesign/BundleSeal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/Sha256.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "platform/codesign/SignedFile.h"

namespace vessik::codesign {
namespace {

constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxEntries = 200000;

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};

constexpr int kMaxLinkHops = 40;             // as the kernel's own limit
constexpr std::size_t kMaxLinkSteps = 4096;  // components walked for one link, links included
// For all links of a bundle together, so that a bundle of many tangled links cannot stall the check.
constexpr std::size_t kMaxLinkStepsInAll = 1u << 20;

std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const auto part = path.substr(start, end - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    return parts;
}

std::optional<std::string> readLink(const std::string& path) {
    std::string target(4096, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// Follows a link the way the kernel would: from the link's folder, one component at a time, into
// every link met on the way. Every step must stay below the root; taken by name alone, ".." after
// a link climbs from where the link's name is, not from where it leads. A component that does not
// exist ends what the disk can tell; the rest is taken by name. Unresolvable chains are refused.
bool resolvesInside(const std::string& root, const std::string& linkRelative, const std::string& target,
                    std::size_t& budget) {
    const std::size_t slash = linkRelative.rfind('/');
    std::vector<std::string> at =
        components(slash == std::string::npos ? std::string_view() : std::string_view(linkRelative).substr(0, slash));
    std::deque<std::string> pending;
    const auto follow = [&pending](const std::string& text) {
        if (text.empty() || text.front() == '/') return false;
        const auto parts = components(text);
        pending.insert(pending.begin(), parts.begin(), parts.end());
        return true;
    };
    if (!follow(target)) return false;
    bool onDisk = true;  // `at` names folders that exist
    int hops = 0;
    std::size_t steps = 0;
    while (!pending.empty()) {
        if (++steps > kMaxLinkSteps || budget == 0) return false;
        --budget;
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == "..") {
            if (at.empty()) return false;
            at.pop_back();
            continue;
        }
        at.push_back(std::move(part));
        if (!onDisk) continue;
        std::string path = root;
        for (const auto& name : at) path += "/" + name;
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0) {
            onDisk = false;
        } else if (S_ISLNK(status.st_mode)) {
            const auto next = readLink(path);
            at.pop_back();
            if (!next || ++hops > kMaxLinkHops || !follow(*next)) return false;
        } else if (!S_ISDIR(status.st_mode)) {
            onDisk = false;
        }
    }
    return true;
}

std::optional<CodeSignError> checkMode(const struct stat& status, const std::string& relative) {
    if ((status.st_mode & kUnsafeModeBits) == 0) return std::nullopt;
    return CodeSignError{CodeSignErrc::unsafeMode, relative.empty() ? "bundle" : relative};
}

class Walker {
public:
    Walker(std::string root, std::string mainExecutable) : m_root(std::move(root)), m_main(std::move(mainExecutable)) {}

    std::optional<CodeSignError> walk(const std::string& relative, int depth) {
        if (depth > kMaxDepth) return CodeSignError{CodeSignErrc::unsupportedFile, "folders nested too deep"};
        const std::string folder = relative.empty() ? m_root : m_root + "/" + relative;
        std::unique_ptr<DIR, DirectoryCloser> directory(::opendir(folder.c_str()));
        if (!directory) return CodeSignError{CodeSignErrc::io, relative.empty() ? "bundle" : relative};
        std::vector<std::string> names;
        errno = 0;
        while (const dirent* entry = ::readdir(directory.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
            errno = 0;
        }
        if (errno != 0) return CodeSignError{CodeSignErrc::io, relative};
        directory.reset();
        std::sort(names.begin(), names.end());
        for (const auto& name : names) {
            if (++m_count > kMaxEntries) return CodeSignError{CodeSignErrc::unsupportedFile, "too many files"};
            const std::string child = relative.empty() ? name : relative + "/" + name;
            if (auto error = visit(child, depth)) return error;
        }
        return std::nullopt;
    }

    nlohmann::json files = nlohmann::json::object();
    std::vector<NestedExecutable> executables;

private:
    std::optional<CodeSignError> visit(const std::string& child, int depth) {
        const std::string path = m_root + "/" + child;
        struct stat status{};
        if (::lstat(path.c_str(), &status) != 0) return CodeSignError{CodeSignErrc::io, child};
        const auto mode = static_cast<int>(status.st_mode & 07777);
        if (S_ISDIR(status.st_mode)) {
            if (auto error = checkMode(status, child)) return error;
            files[child] = {{"type", "directory"}, {"mode", mode}};
            return walk(child, depth + 1);
        }
        if (S_ISLNK(status.st_mode)) {
            const auto target = readLink(path);
            if (!target) return CodeSignError{CodeSignErrc::io, child};
            if (!resolvesInside(m_root, child, *target, m_linkBudget))
                return CodeSignError{CodeSignErrc::unsafeSymlink, child};
            files[child] = {{"type", "symlink"}, {"target", *target}};
            return std::nullopt;
        }
        if (!S_ISREG(status.st_mode)) return CodeSignError{CodeSignErrc::unsupportedFile, child};
        // The seal file is rewritten by every seal; the verifier checks its mode on its own.
        if (child == kSealPath) return std::nullopt;
        if (auto error = checkMode(status, child)) return error;
        if (child == m_main) return std::nullopt;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        struct stat opened{};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != status.st_ino || !S_ISREG(opened.st_mode))
            return CodeSignError{CodeSignErrc::io, child};
        char magic[4] = {};
        const bool elf = opened.st_size >= 4 && ::pread(fd.get(), magic, sizeof magic, 0) == 4 &&
                         std::string_view(magic, 4) == std::string_view(
                                                           "\x7f"
                                                           "ELF",
                                                           4);
        if (elf) {
            // Signed code is sealed by its code directory's hash, as nested code: one pass over
            // the code proves both the seal and the code's own signature.
            auto signedFile = readSignedFile(fd.get(), false);
            bool intact = false;
            if (signedFile) {
                const auto code = hashPrefix(fd.get(), signedFile->block.codeDirectory.codeLimit);
                if (!code) return CodeSignError{CodeSignErrc::io, child};
                intact = *code == signedFile->block.codeDirectory.codeHash;
            }
            if (intact) {
                files[child] = {{"type", "file"}, {"mode", mode}, {"cdhash", toHex(signedFile->directoryHash)}};
                executables.push_back(NestedExecutable{child, std::move(signedFile), true});
                return std::nullopt;
            }
            executables.push_back(NestedExecutable{child, std::move(signedFile), false});
        }
        const auto digest = hashPrefix(fd.get(), static_cast<uint64_t>(opened.st_size));
        if (!digest) return CodeSignError{CodeSignErrc::io, child};
        files[child] = {{"type", "file"}, {"mode", mode}, {"sha256", toHex(*digest)}};
        return std::nullopt;
    }

    std::string m_root;
    std::string m_main;
    std::size_t m_count = 0;
    std::size_t m_linkBudget = kMaxLinkStepsInAll;
};

}  // namespace

Result<BundleListing, CodeSignError> listBundle(const std::string& bundle, const std::string& mainExecutable) {
    struct stat root{};
    if (::stat(bundle.c_str(), &root) != 0) return Failure(CodeSignError{CodeSignErrc::io, "bundle"});
    if (auto error = checkMode(root, {})) return Failure(std::move(*error));
    Walker walker(bundle, mainExecutable);
    if (auto error = walker.walk("", 0)) return Failure(std::move(*error));
    BundleListing listing;
    try {
        listing.canonical = json::dump(json::Json{{"files", std::move(walker.files)}, {"version", 1}});
    } catch (const json::JsonError&) {
        return Failure(CodeSignError{CodeSignErrc::unsupportedFile, "a name that is not UTF-8"});
    }
    listing.executables = std::move(walker.executables);
    return listing;
}

std::string firstDifference(const std::string& sealed, const std::string& current) {
    const auto before = nlohmann::json::parse(sealed, nullptr, false);
    const auto now = nlohmann::json::parse(current, nullptr, false);
    if (!before.is_object() || !now.is_object() || !before.contains("files") || !now.contains("files")) return {};
    const auto& a = before["files"];
    const auto& b = now["files"];
    if (!a.is_object() || !b.is_object()) return {};
    auto left = a.begin();
    auto right = b.begin();
    while (left != a.end() || right != b.end()) {
        if (left == a.end()) return right.key();
        if (right == b.end()) return left.key();
        if (left.key() != right.key()) return std::min(left.key(), right.key());
        if (left.value() != right.value()) return left.key();
        ++left;
        ++right;
    }
    return {};
}

}  // namespace vessik::codesign
