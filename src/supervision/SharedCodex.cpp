#include "supervision/SharedCodex.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "common/PrivateFile.h"
#include "common/StrictJson.h"
#include "platform/bundle/MainBundle.h"
#include "platform/codesign/CodeVerifier.h"
#include "supervision/SupervisionLog.h"

namespace vessik {

namespace {

constexpr std::size_t kDesktopEntryMaximum = 64 << 10;

// "ws://" host [":" port] ["/" ...], the host a loopback address by its numbers or "localhost".
bool loopbackWebSocket(const std::string& url) {
    constexpr std::string_view scheme = "ws://";
    if (!url.starts_with(scheme)) return false;
    const std::string rest = url.substr(scheme.size());
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string authority = rest.substr(0, authorityEnd);
    if (authority.find('@') != std::string::npos) return false;
    std::string host;
    std::string port;
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (!after.starts_with(':')) return false;
            port = after.substr(1);
        }
        in6_addr address{};
        if (::inet_pton(AF_INET6, host.c_str(), &address) != 1 || !IN6_IS_ADDR_LOOPBACK(&address)) return false;
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) port = authority.substr(colon + 1);
        in_addr address{};
        if (host != "localhost") {
            if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
            if ((ntohl(address.s_addr) >> 24) != 127) return false;
        }
    }
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        if (std::stoi(port) < 1 || std::stoi(port) > 65535) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> SharedCodex::execProgram(std::string_view entry) {
    bool inMainGroup = false;
    std::size_t start = 0;
    while (start < entry.size()) {
        const std::size_t end = std::min(entry.find('\n', start), entry.size());
        std::string_view line = entry.substr(start, end - start);
        start = end + 1;
        if (line.starts_with('[')) {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup || !line.starts_with("Exec=")) continue;
        std::string_view value = line.substr(5);
        std::string program;
        if (value.starts_with('"')) {
            for (std::size_t i = 1; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 1 < value.size()) {
                    program += value[++i];
                } else if (value[i] == '"') {
                    return program.empty() ? std::nullopt : std::optional<std::string>(program);
                } else {
                    program += value[i];
                }
            }
            return std::nullopt;  // the quote never closed
        }
        program = std::string(value.substr(0, value.find(' ')));
        if (program.find_first_of("\"'\\`$") != std::string::npos) return std::nullopt;
        return program.empty() ? std::nullopt : std::optional<std::string>(program);
    }
    return std::nullopt;
}

std::optional<SharedCodex::LaunchSettings> SharedCodex::decode(std::string_view answer) {
    try {
        const json::Json object = json::parseObject(answer);
        LaunchSettings settings{json::requireString(object, "codexHome"), json::requireString(object, "url")};
        if (!settings.codexHome.starts_with('/') || settings.codexHome.find('\0') != std::string::npos) {
            qCWarning(lcSupervision) << "codex settings refused: the home is not an absolute path";
            return std::nullopt;
        }
        if (!loopbackWebSocket(settings.url)) {
            qCWarning(lcSupervision) << "codex settings refused: the server is not a loopback ws:// address";
            return std::nullopt;
        }
        return settings;
    } catch (const json::JsonError& error) {
        qCWarning(lcSupervision) << "codex settings refused:" << error.what();
        return std::nullopt;
    }
}

std::optional<SharedCodex::LaunchSettings> SharedCodex::launchSettings(const RuntimeScripts::Host& host,
                                                                       const std::string& runtime) {
    const auto answer = RuntimeScripts::readSharedCodexSettings(host, runtime);
    if (!answer) return std::nullopt;
    return decode(*answer);
}

std::vector<std::string> SharedCodex::applicationFolders() {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/') {
        folders.push_back(std::string(dataHome) + "/applications");
    } else if (home && home[0] == '/') {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string_view dirs = dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share";
    while (!dirs.empty()) {
        const std::size_t colon = std::min(dirs.find(':'), dirs.size());
        const std::string_view dir = dirs.substr(0, colon);
        if (dir.starts_with('/')) folders.push_back(std::string(dir) + "/applications");
        dirs.remove_prefix(std::min(colon + 1, dirs.size()));
    }
    return folders;
}

std::optional<std::string> SharedCodex::findApplication(const std::vector<std::string>& applicationFolders) {
    const std::string entryName = std::string(kBundleIdentifier) + ".desktop";
    for (const auto& folder : applicationFolders) {
        const auto entry = readRegularFile(folder + "/" + entryName, kDesktopEntryMaximum);
        if (!entry) continue;
        // The first entry found decides, as the desktop's own menu would.
        const auto program = execProgram(*entry);
        if (!program || !program->starts_with('/')) return std::nullopt;
        const auto bundle = MainBundle::fromExecutable(*program);
        if (!bundle || !MainBundle::at(bundle->bundlePath())) return std::nullopt;
        return bundle->bundlePath();
    }
    return std::nullopt;
}

bool SharedCodex::verify(const std::string& bundle, const std::string& team) {
    const auto checked =
        codesign::CodeVerifier::maker().verify(bundle, codesign::Requirement{std::string(kBundleIdentifier), team});
    if (!checked) qCWarning(lcSupervision) << "the Codex application did not verify";
    return bool(checked);
}

}  // namespace vessik
