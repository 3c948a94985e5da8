#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// What the child runner and the detached launcher share about posix_spawn.
namespace vessik::spawn {

// Owns the file actions and attributes of one posix_spawn call.
class SpawnSetup {
public:
    SpawnSetup();
    ~SpawnSetup();
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    bool ready() const { return m_actionsOk && m_attributesOk; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }
    posix_spawnattr_t* attributes() { return &m_attributes; }

    // The child starts with an empty signal mask and the default disposition of every signal a
    // caller might have changed, plus `extraFlags` (POSIX_SPAWN_SETPGROUP, POSIX_SPAWN_SETSID).
    // Returns 0 or an errno.
    int startWithCleanSignals(short extraFlags);

    // Spawns `program` with argv[0] = program (no PATH search); `environment` nullopt inherits
    // ours. Returns 0 or an errno (glibc reports a failed exec here too).
    int spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& arguments,
              const std::optional<std::vector<std::string>>& environment);

private:
    posix_spawn_file_actions_t m_actions{};
    posix_spawnattr_t m_attributes{};
    bool m_actionsOk = false;
    bool m_attributesOk = false;
};

}  // namespace vessik::spawn
