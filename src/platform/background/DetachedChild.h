#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include <QObject>

#include "common/UniqueFd.h"

class QSocketNotifier;
class QTimer;

// A detached child of ours (see common/DetachedProcess.h), watched on the event loop until it
// ends: reaped as soon as it ends and its ending reported once. Dropping the watch never ends
// the child; a child still running then is left to the reaper thread (ChildReaper.h), so it
// never lingers as a zombie.
namespace vessik {

class DetachedChild : public QObject {
    Q_OBJECT

public:
    struct Ending {
        int32_t status = 0;  // the exit status, or the signal number when `signaled`
        bool signaled = false;
        bool operator==(const Ending&) const = default;
    };

    // Watches `pid`, a child of this process that nobody else reaps.
    explicit DetachedChild(pid_t pid, QObject* parent = nullptr);
    ~DetachedChild() override;
    DetachedChild(const DetachedChild&) = delete;
    DetachedChild& operator=(const DetachedChild&) = delete;

    pid_t pid() const { return m_pid; }
    // Reaps it first when it has ended.
    bool isRunning();
    // How it ended; none while it runs, or when something else collected its status.
    const std::optional<Ending>& ending() const { return m_ending; }

signals:
    // Emitted once, right after the child was found ended and reaped.
    void ended();

private:
    void reap();

    pid_t m_pid;
    UniqueFd m_pidfd;
    QSocketNotifier* m_notifier = nullptr;
    QTimer* m_poll = nullptr;  // only when no pidfd could be had
    bool m_running = true;
    std::optional<Ending> m_ending;
};

}  // namespace vessik
