/*
 * Watches one child process from the event loop and records how it ended. A pidfd's notifier or,
 * failing that, a timer leads to reap(), as does isRunning(), so whichever comes first collects
 * the status. The destructor hands a child still running to the reaper thread.
 */
#include "platform/background/DetachedChild.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstring>

#include <QSocketNotifier>
#include <QTimer>

#include "common/Pidfd.h"
#include "platform/background/BackgroundLog.h"
#include "platform/background/ChildReaper.h"

namespace vessik {

namespace {

constexpr int kPollMilliseconds = 250;

}  // namespace

DetachedChild::DetachedChild(pid_t pid, QObject* parent) : QObject(parent), m_pid(pid), m_pidfd(pidfdOpen(pid)) {
    if (m_pidfd) {
        m_notifier = new QSocketNotifier(m_pidfd.get(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &DetachedChild::reap);
    } else {
        // Without a pidfd (an old kernel) the child is polled.
        qCWarning(lcBackground) << "no pidfd for child" << pid << "(" << std::strerror(errno) << "); polling it";
        m_poll = new QTimer(this);
        connect(m_poll, &QTimer::timeout, this, &DetachedChild::reap);
        m_poll->start(kPollMilliseconds);
    }
}

DetachedChild::~DetachedChild() {
    // Still running: it keeps running, and the reaper thread collects it when it ends.
    if (m_running) reapWhenEnded(m_pid);
}

bool DetachedChild::isRunning() {
    // May emit ended() before returning, so callers must expect its slots to run inside this call.
    reap();
    return m_running;
}

void DetachedChild::reap() {
    if (!m_running) return;
    siginfo_t info{};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    // With WNOHANG, success and a zero si_pid mean that nothing has ended yet.
    if (rc == 0 && info.si_pid != m_pid) return;  // still running
    m_running = false;
    if (rc == 0) {
        // Exit code 3 gives {3, false}; death by signal 9 gives {9, true}.
        m_ending = Ending{info.si_status, info.si_code != CLD_EXITED};
    } else {
        qCWarning(lcBackground) << "child" << m_pid << "could not be reaped:" << std::strerror(errno);
    }
    // A pidfd stays readable once its child has ended, so an enabled notifier would keep firing.
    if (m_notifier) m_notifier->setEnabled(false);
    if (m_poll) m_poll->stop();
    emit ended();
}

}  // namespace vessik
