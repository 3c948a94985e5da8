#include "supervision/RuntimeLogSummary.h"

#include <unistd.h>

#include <cerrno>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "common/PrivateFile.h"
#include "common/Unicode.h"

namespace vessik {
namespace {

constexpr std::size_t kKeptLines = 500;
constexpr std::size_t kMaximumSites = 12;

bool isWordByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool namesAsWord(std::string_view line, std::string_view code) {
    for (std::size_t at = line.find(code); at != std::string_view::npos; at = line.find(code, at + 1)) {
        const bool clearBefore = at == 0 || !isWordByte(line[at - 1]);
        const std::size_t end = at + code.size();
        const bool clearAfter = end == line.size() || !isWordByte(line[end]);
        if (clearBefore && clearAfter) return true;
    }
    return false;
}

// After the column: a closing parenthesis, white space (any Unicode space) or the end.
bool endsSite(std::string_view text, std::size_t at) {
    if (at == text.size()) return true;
    if (text[at] == ')') return true;
    UChar32 c = 0;
    int32_t offset = static_cast<int32_t>(at);
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), offset, static_cast<int32_t>(text.size()), c);
    return c >= 0 && u_isUWhiteSpace(c);
}

// Counts a run of 1 to `most` digits at `at`; 0 when the run is empty or longer.
std::size_t digitRun(std::string_view text, std::size_t at, std::size_t most) {
    std::size_t n = 0;
    while (at + n < text.size() && isDigit(text[at + n])) ++n;
    return n <= most ? n : 0;
}

// A match of "(?:/|\\)<module>:<1-7 digits>:<1-5 digits>" followed by ')' / space / end.
// Returns the line number text and the end of the match.
std::optional<std::pair<std::string_view, std::size_t>> siteAt(std::string_view text, std::size_t slash,
                                                               std::string_view module) {
    std::size_t at = slash + 1 + module.size();
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t lineDigits = digitRun(text, ++at, 7);
    if (lineDigits == 0) return std::nullopt;
    const std::string_view line = text.substr(at, lineDigits);
    at += lineDigits;
    if (at >= text.size() || text[at] != ':') return std::nullopt;
    const std::size_t columnDigits = digitRun(text, ++at, 5);
    if (columnDigits == 0) return std::nullopt;
    at += columnDigits;
    if (!endsSite(text, at)) return std::nullopt;
    return std::pair{line, at};
}

}  // namespace

const std::vector<std::string_view>& RuntimeLogSummary::knownCodes() {
    static const std::vector<std::string_view> codes = {
        "PEER_RUNTIME_ALREADY_RUNNING",
        "UPGRADE_PROCESS_IDENTITY_UNVERIFIED",
        "UPGRADE_CHECK_UNAVAILABLE",
        "UPGRADE_NORMAL_EXIT_PENDING",
        "UPGRADE_STOP_UNCONFIRMED",
        "UPGRADE_BACKGROUND_STARTING",
        "UPGRADE_NEWER_BACKGROUND_PRESENT",
        "UPGRADE_TASKS_ACTIVE",
        "NODE_ARGUMENTS_UNVERIFIED",
        "OWNER_SIGNATURE_UNVERIFIED",
        "OWNER_PID_UNVERIFIED",
        "PEER_LISTEN_FAILED",
        "PEER_TLS_IDENTITY_INVALID",
        "PEER_STATE_UNSAFE",
        "ERR_DLOPEN_FAILED",
        "PEER_PACKAGE_IDENTITY_INVALID",
        "PEER_PACKAGE_NOT_IPV6_DIRECT",
        "PEER_PACKAGE_FILE_INVALID",
        "PEER_PACKAGE_SHA256_MISMATCH",
        "PEER_PACKAGE_ENTRY_MISSING",
        "PEER_PACKAGE_RELAY_ENTRY_MISSING",
        "PEER_PACKAGE_ICE_ENTRY_MISSING",
        "PEER_PACKAGE_ICE_NATIVE_MISSING",
        "PEER_PACKAGE_MANIFEST_UNAVAILABLE",
        "PEER_EXISTING_IDENTITY_INVALID",
        "PEER_SINGLE_INSTANCE_GATE_REQUIRED",
        "PEER_LEGACY_SERVICE_STATUS_UNKNOWN",
        "PEER_LEGACY_SERVICE_STILL_LOADED",
        "PEER_STATE_PRIVACY_INVALID",
        "PEER_EXISTING_STATE_PRIVACY_INVALID",
        "PEER_ENROLLMENT_PRIVACY_INVALID",
        "PEER_ENROLLMENT_IDENTITY_CONFLICT",
        "PEER_ENROLLMENT_IDENTITY_INVALID",
        "PEER_MIGRATION_PRIVACY_INVALID",
        "PEER_MIGRATION_SCOPE_INVALID",
        "PEER_STATE_IDENTITY_CONFLICT",
        "PEER_LISTEN_PORT_INVALID",
        "PEER_LOCAL_MIGRATION_UNPROVEN",
        "PEER_LOCAL_MIGRATION_PROFILE_UNPROVEN",
        "ERR_MODULE_NOT_FOUND",
        "ERR_REQUIRE_ESM",
        "ERR_PACKAGE_PATH_NOT_EXPORTED",
        "ENOENT",
        "EACCES",
        "EPERM",
        "EADDRINUSE",
        "TypeError",
        "SyntaxError",
        "ReferenceError",
        "RangeError",
        "AssertionError",
    };
    return codes;
}

const std::vector<std::string_view>& RuntimeLogSummary::knownModules() {
    static const std::vector<std::string_view> modules = {
        "peer-main.mjs",
        "peer-preflight.mjs",
        "peer-direct-runtime.mjs",
        "peer-tls-identity.mjs",
        "peer-local-migration.mjs",
        "identity-store.mjs",
        "node-state-storage.js",
        "peer-ice-host.mjs",
        "peer-relay-host.mjs",
        "host-harness-discovery-v1.mjs",
        "peer-desktop-status.mjs",
    };
    return modules;
}

std::optional<std::string> RuntimeLogSummary::diagnosticTail(const std::string& path, std::size_t maximum,
                                                             std::optional<uint64_t> since) {
    PrivateFileRules rules;
    rules.forbiddenModeBits = 022;  // others may read the log; only writers matter
    auto opened = openPrivateFile(path, rules);
    if (!opened) return std::nullopt;
    const uint64_t size = static_cast<uint64_t>(opened->status.st_size);
    const uint64_t floor = since.value_or(0);
    if (size < floor) return std::nullopt;  // replaced or shortened after the offset was taken
    const uint64_t start = std::max(size > maximum ? size - maximum : 0, floor);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    if (bytes.empty()) return bytes;
    ssize_t n;
    do {
        n = ::pread(opened->fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(start));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(n));
    return bytes;
}

std::map<std::string, int> RuntimeLogSummary::diagnosticLogCodes(std::string_view tail) {
    const std::string text = unicode::decodeLossy(tail);
    std::vector<std::string_view> lines;
    std::size_t begin = 0;
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) lines.emplace_back(text.data() + begin, end - begin);
        begin = end + 1;
    }
    const std::size_t first = lines.size() > kKeptLines ? lines.size() - kKeptLines : 0;

    std::map<std::string, int> counts;
    for (std::size_t i = first; i < lines.size(); ++i) {
        for (const auto code : knownCodes()) {
            if (namesAsWord(lines[i], code)) ++counts[std::string(code)];
        }
    }
    return counts;
}

std::vector<RuntimeLogSummary::FailureSite> RuntimeLogSummary::diagnosticFailureSites(std::string_view tail) {
    const std::string decoded = unicode::decodeLossy(tail);
    const std::string_view text = decoded;
    std::vector<FailureSite> sites;
    std::vector<std::string> seen;
    for (const auto module : knownModules()) {
        std::size_t from = 0;
        while (true) {
            const std::size_t found = text.find(module, from);
            if (found == std::string_view::npos) break;
            from = found + 1;
            if (found == 0 || (text[found - 1] != '/' && text[found - 1] != '\\')) continue;
            const auto site = siteAt(text, found - 1, module);
            if (!site) continue;
            from = site->second;
            int64_t line = 0;
            for (const char c : site->first) line = line * 10 + (c - '0');
            if (line < 1) continue;
            std::string key = std::string(module) + ":" + std::to_string(line);
            if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
                seen.push_back(std::move(key));
                sites.push_back({std::string(module), line});
            }
            if (sites.size() >= kMaximumSites) return sites;
        }
    }
    return sites;
}

nlohmann::json RuntimeLogSummary::toJson(const std::vector<FailureSite>& sites) {
    auto list = nlohmann::json::array();
    for (const auto& site : sites) list.push_back({{"module", site.module}, {"line", site.line}});
    return list;
}

}  // namespace vessik
