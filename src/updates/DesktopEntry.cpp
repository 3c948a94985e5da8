#include "updates/DesktopEntry.h"

#include <sys/stat.h>

#include <filesystem>

#include "common/PrivateFile.h"
#include "common/Unicode.h"

namespace vessik {
namespace {

// A word of the Exec key: always quoted, with the characters that stay special inside double
// quotes escaped by a backslash.
std::string quotedArgument(const std::string& word) {
    std::string quoted = "\"";
    for (const char c : word) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The file format's own escapes, applied to every string value after its key's rules; a
// percent sign in Exec is doubled first, or it would start a field code.
std::string escapedValue(const std::string& value) {
    std::string escaped;
    for (const char c : value) {
        if (c == '\\') escaped += "\\\\";
        else escaped += c;
    }
    return escaped;
}

std::string withoutFieldCodes(const std::string& value) {
    std::string doubled;
    for (const char c : value) {
        doubled += c;
        if (c == '%') doubled += '%';
    }
    return doubled;
}

bool writable(const std::string& path) {
    if (!unicode::isValidUtf8(path)) return false;
    for (const unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> DesktopEntry::text(const std::string& bundle) {
    if (!bundle.starts_with('/') || !writable(bundle)) return std::nullopt;
    const std::string executable = bundle + "/Contents/MacOS/Vessik Connector";
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.4\n"
        "Name=Vessik Connector\n"
        "Exec=" +
        escapedValue(withoutFieldCodes(quotedArgument(executable))) + "\n";
    const std::string icon = bundle + "/" + kIconFile;
    struct stat status{};
    if (::stat(icon.c_str(), &status) == 0 && S_ISREG(status.st_mode)) entry += "Icon=" + escapedValue(icon) + "\n";
    entry += std::string("StartupWMClass=") + kWindowClass + "\n";
    entry += "Terminal=false\n";
    entry += "Categories=Network;\n";
    return entry;
}

std::error_code DesktopEntry::write(const std::string& folder, const std::string& bundle) {
    const auto entry = text(bundle);
    if (!entry) return std::make_error_code(std::errc::invalid_argument);
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return error;
    return writeFileAtomically(folder + "/" + kFileName, *entry, 0644);
}

}  // namespace vessik
