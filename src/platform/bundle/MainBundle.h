#pragma once

#include <optional>
#include <string>
#include <string_view>

// The application bundle that holds the running executable: ".../X.app/Contents/MacOS/<exe>".
// Every resource lookup of the application starts here.
namespace vessik {

class MainBundle {
public:
    // The bundle around `executablePath` (resolved as given, not through links); none when the
    // executable does not sit directly in a bundle's "Contents/MacOS".
    static std::optional<MainBundle> fromExecutable(const std::string& executablePath);
    // The folder `bundlePath` when it holds "Contents/Info.plist" as a regular file.
    static std::optional<MainBundle> at(const std::string& bundlePath);
    // The bundle of this process, from /proc/self/exe.
    static std::optional<MainBundle> current();

    const std::string& bundlePath() const { return m_bundle; }
    std::string contentsPath() const { return m_bundle + "/Contents"; }
    // "Contents/Resources" when it is a folder, else none.
    std::optional<std::string> resourceFolder() const;
    // A string value of "Contents/Info.plist"; none when the file, the key or a string is missing.
    std::optional<std::string> infoString(std::string_view key) const;

private:
    explicit MainBundle(std::string bundle) : m_bundle(std::move(bundle)) {}
    std::string m_bundle;
};

}  // namespace vessik
