#include "common/SpawnSetup.h"

#include <signal.h>

extern char** environ;

namespace vessik::spawn {
namespace {

// Signals whose disposition a caller might have changed; the child starts with the defaults.
constexpr int kDefaultedSignals[] = {SIGPIPE, SIGINT,  SIGTERM, SIGHUP, SIGCHLD,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGALRM,
                                     SIGTSTP, SIGTTIN, SIGTTOU, SIGURG, SIGWINCH, SIGXFSZ, SIGXCPU, SIGVTALRM, SIGPROF};

std::vector<char*> pointersTo(const std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (const auto& value : strings) pointers.push_back(const_cast<char*>(value.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

SpawnSetup::SpawnSetup() {
    m_actionsOk = ::posix_spawn_file_actions_init(&m_actions) == 0;
    m_attributesOk = ::posix_spawnattr_init(&m_attributes) == 0;
}

SpawnSetup::~SpawnSetup() {
    if (m_actionsOk) ::posix_spawn_file_actions_destroy(&m_actions);
    if (m_attributesOk) ::posix_spawnattr_destroy(&m_attributes);
}

int SpawnSetup::startWithCleanSignals(short extraFlags) {
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    sigset_t defaulted;
    sigemptyset(&defaulted);
    for (const int signal : kDefaultedSignals) sigaddset(&defaulted, signal);
    int rc = ::posix_spawnattr_setflags(
        &m_attributes, static_cast<short>(extraFlags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    rc = rc ? rc : ::posix_spawnattr_setsigmask(&m_attributes, &emptyMask);
    rc = rc ? rc : ::posix_spawnattr_setsigdefault(&m_attributes, &defaulted);
    return rc;
}

int SpawnSetup::spawn(pid_t& pid, const std::string& program, const std::vector<std::string>& arguments,
                      const std::optional<std::vector<std::string>>& environment) {
    std::vector<std::string> argumentStrings;
    argumentStrings.reserve(arguments.size() + 1);
    argumentStrings.push_back(program);
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    auto argv = pointersTo(argumentStrings);
    std::vector<char*> envp;
    if (environment) envp = pointersTo(*environment);
    return ::posix_spawn(&pid, program.c_str(), &m_actions, &m_attributes, argv.data(),
                         environment ? envp.data() : environ);
}

}  // namespace vessik::spawn
