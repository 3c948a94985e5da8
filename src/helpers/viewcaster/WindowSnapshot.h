#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helpers/viewcaster/CapturePipe.h"
#include "helpers/viewcaster/WindowTargets.h"
#include "helpers/viewcaster/X11Screens.h"

namespace vessik {

// The one-shot window snapshot: the local user picks one window of the named application in a
// modal alert, and only then is that window captured once and sent as a "window" message
// followed by its JPEG. Every refusal or failure sends one "stopped" message instead. The named
// application is tested again before the alert, after the choice and after the capture, so a
// reused process id or an application that quit never yields a picture.
class WindowSnapshot {
public:
    WindowSnapshot(std::unique_ptr<X11Screens> screens, pid_t pid, std::string bundleID, std::int64_t launchMs);

    // Runs the whole snapshot; needs a running QApplication. Returns the exit status (0).
    int capture();
    // The window system went away under the snapshot: one "stopped" unless the snapshot already
    // ended, then exit status 0. Touches nothing of Qt.
    [[noreturn]] void endAfterPlatformExit();
    // The caller or the user's session asked it to end (SIGTERM and its kin): the same end as
    // cancelling the alert, exit status 0.
    [[noreturn]] void endOnSignal();
    // The named application while it may still be shown; nullopt otherwise.
    std::optional<RunningApplication> target() const;

    // The "window" message; nullopt when it cannot be written as JSON.
    static std::optional<std::string> header(pid_t pid, const std::string& bundleID, std::int64_t launchMs,
                                             std::uint32_t windowID, const std::string& title, int width, int height);
    // A pop-up item: the number from 1, " · ", the title (or "无标题") cut to 90 characters.
    static std::string choiceLabel(std::size_t index, const std::string& title);

private:
    int fail(const char* reason);
    std::vector<TargetWindow> candidates(const std::vector<TargetWindow>& windows) const;
    bool qualifies(const TargetWindow& window) const;

    CapturePipe m_pipe;
    std::atomic<bool> m_ended{false};  // the last frame is out (or on its way)
    std::unique_ptr<X11Screens> m_screens;
    WindowTargets m_targets;
    pid_t m_pid;
    std::string m_bundleID;
    std::int64_t m_launchMs;
};

}  // namespace vessik
