#include "app/DesktopPermissionsHelper.h"

#include <sys/wait.h>

#include <cerrno>

#include <QSocketNotifier>

#include "common/DetachedProcess.h"
#include "common/Pidfd.h"

namespace vessik {

std::unique_ptr<DesktopPermissionsHelper> DesktopPermissionsHelper::launch(const std::string& program) {
    DetachedRequest request;
    request.program = program;
    request.arguments = {"--system-permissions"};
    const auto spawned = spawnDetached(request);
    if (!spawned) return nullptr;
    UniqueFd pidfd = pidfdOpen(*spawned);
    return std::unique_ptr<DesktopPermissionsHelper>(new DesktopPermissionsHelper(*spawned, std::move(pidfd)));
}

DesktopPermissionsHelper::DesktopPermissionsHelper(pid_t pid, UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {
    if (m_pidfd) {
        m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &DesktopPermissionsHelper::reap);
    }
    reap();  // it may have ended already
}

DesktopPermissionsHelper::~DesktopPermissionsHelper() {
    // A walkthrough still running keeps running; one that ended is reaped now.
    if (m_running) reap();
}

void DesktopPermissionsHelper::reap() {
    if (!m_running) return;
    int status = 0;
    pid_t got;
    do {
        got = ::waitpid(m_pid, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return;
    // Ended (or already reaped elsewhere): it no longer counts as running.
    m_running = false;
    if (m_notifier) m_notifier->setEnabled(false);
    emit ended();
}

}  // namespace vessik
