#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vessik {

// The virtual workspace's RandR monitors carry their creator's process identity in their name
// ("Vessik Remote Desktop PID START"), so that one left behind by a killed process is told apart
// from a live one by /proc identity: a zombie or a reused pid counts as gone.
inline constexpr const char* kWorkspaceDisplayName = "Vessik Remote Desktop";

enum class WorkspaceOwner { notWorkspace, alive, gone };

// The monitor name for a workspace made by this process; nullopt when /proc cannot tell who we are.
std::optional<std::string> workspaceMonitorNameForThisProcess();
WorkspaceOwner workspaceOwner(std::string_view monitorName);

// Removes the workspace monitors whose creator is gone and gives back the framebuffer space they
// grew, on a connection of its own. Returns how many it removed; nullopt when the display
// cannot be reached.
std::optional<int> removeStaleWorkspaces();

}  // namespace vessik
