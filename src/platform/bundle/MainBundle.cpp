#include "platform/bundle/MainBundle.h"

#include <sys/stat.h>

#include "common/PrivateFile.h"
#include "platform/bundle/InfoPlist.h"
#include "platform/proc/ProcFs.h"

namespace vessik {

namespace {

constexpr std::string_view kMacOS = "/Contents/MacOS/";
constexpr std::size_t kInfoPlistMax = 1 << 20;

}  // namespace

std::optional<MainBundle> MainBundle::fromExecutable(const std::string& executablePath) {
    const auto at = executablePath.rfind(kMacOS);
    if (at == std::string::npos || at == 0) return std::nullopt;
    const std::string name = executablePath.substr(at + kMacOS.size());
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    std::string bundle = executablePath.substr(0, at);
    if (!bundle.starts_with('/')) return std::nullopt;
    return MainBundle(std::move(bundle));
}

std::optional<MainBundle> MainBundle::at(const std::string& bundlePath) {
    if (!bundlePath.starts_with('/')) return std::nullopt;
    struct stat st{};
    if (::stat((bundlePath + "/Contents/Info.plist").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return MainBundle(bundlePath);
}

std::optional<MainBundle> MainBundle::current() {
    const auto executable = proc::ownExecutable();
    if (!executable) return std::nullopt;
    return fromExecutable(*executable);
}

std::optional<std::string> MainBundle::resourceFolder() const {
    const std::string path = contentsPath() + "/Resources";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return path;
}

std::optional<std::string> MainBundle::infoString(std::string_view key) const {
    const auto bytes = readRegularFile(contentsPath() + "/Info.plist", kInfoPlistMax);
    if (!bytes) return std::nullopt;
    const auto info = InfoPlist::parse(*bytes);
    return info ? info->string(key) : std::nullopt;
}

}  // namespace vessik
