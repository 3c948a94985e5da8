#include "helpers/guards/jobsentry/TrustedReads.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/PrivateFile.h"
#include "common/Sha256.h"

namespace vessik::jobsentry {
namespace {

// Barriers, requests and task sources are small; the cap only keeps a hostile file from
// exhausting memory.
constexpr std::size_t kMaxPrivateFile = 16 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8 * 1024;

std::optional<std::string> realPath(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

std::string withoutPrivatePrefix(const std::string& path) {
    constexpr std::string_view kPrivateTmp = "/private/tmp/";
    if (path.compare(0, kPrivateTmp.size(), kPrivateTmp) == 0) return path.substr(std::string_view("/private").size());
    return path;
}

}  // namespace

std::optional<std::string> privateBytes(const std::string& path) {
    PrivateFileRules rules;
    rules.forbiddenModeBits = 077;
    rules.requireSingleLink = true;
    auto bytes = readPrivateFile(path, kMaxPrivateFile, rules, /*requireUnchanged=*/true);
    if (!bytes) return std::nullopt;
    return std::move(bytes.value());
}

bool isPrivateDirectory(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0) return false;
    return realPath(path).has_value();
}

bool samePath(const std::string& left, const std::string& right) {
    if (left == right) return true;
    const auto a = realPath(left);
    const auto b = realPath(right);
    if (a && b && *a == *b) return true;
    return withoutPrivatePrefix(left) == withoutPrivatePrefix(right);
}

bool sourceHashMatches(const std::string& path, std::string_view expectedHex) {
    if (expectedHex.empty()) return false;
    PrivateFileRules rules;
    rules.forbiddenModeBits = 022;
    auto opened = openPrivateFile(path, rules);
    if (!opened) {
        rules.owner = 0;  // root's files count as well
        opened = openPrivateFile(path, rules);
    }
    if (!opened) return false;
    Sha256 digest;
    char buffer[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(opened->fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    return toHex(digest.finish()) == expectedHex;
}

}  // namespace vessik::jobsentry
