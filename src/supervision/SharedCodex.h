#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supervision/RuntimeScripts.h"

// What reopening the Codex desktop application with shared input needs besides the user: where
// Codex is installed, whether it is genuine, and the two values the runtime gives it.
namespace vessik {

class SharedCodex {
public:
    static constexpr std::string_view kBundleIdentifier = "com.openai.codex";
    static constexpr std::size_t kSettingsCap = 4095;

    struct LaunchSettings {
        std::string codexHome;
        std::string url;
        bool operator==(const LaunchSettings&) const = default;
    };

    // The runtime's one-line answer. Both keys must be strings; before either reaches Codex's
    // environment, "codexHome" must be an absolute path and "url" a ws:// URL on a loopback
    // address. None otherwise.
    static std::optional<LaunchSettings> decode(std::string_view answer);

    // Runs the runtime's inline module (node in `runtime`, working directory "connector", 5 s);
    // only an exit status of 0 with at most 4,095 bytes of output counts.
    static std::optional<LaunchSettings> launchSettings(const RuntimeScripts::Host& host, const std::string& runtime);

    // The bundle that the desktop entry "com.openai.codex.desktop" starts, from the first of
    // `applicationFolders` that has the entry; none when no entry names a bundle's executable.
    static std::optional<std::string> findApplication(const std::vector<std::string>& applicationFolders);
    // The program a desktop entry's Exec key starts: its first word, with the double quotes and
    // backslash escapes of a quoted word removed.
    static std::optional<std::string> execProgram(std::string_view entry);
    // $XDG_DATA_HOME/applications, then each of $XDG_DATA_DIRS' applications.
    static std::vector<std::string> applicationFolders();

    // The bundle is validly signed for "com.openai.codex" by `team` under the maker anchor.
    static bool verify(const std::string& bundle, const std::string& team);
};

}  // namespace vessik
