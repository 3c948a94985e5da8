#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <QObject>

#include "common/UniqueFd.h"

class QSocketNotifier;

namespace vessik {

// A detached viewcaster permissions walkthrough: it outlives the application if need be, and
// while the application runs it is reaped as soon as it ends, so it never lingers as a zombie.
class DesktopPermissionsHelper : public QObject {
    Q_OBJECT

public:
    // Starts `program --system-permissions` with all three standard streams on /dev/null;
    // null when it could not be started.
    static std::unique_ptr<DesktopPermissionsHelper> launch(const std::string& program);
    ~DesktopPermissionsHelper() override;

    pid_t pid() const { return m_pid; }
    bool isRunning() {
        reap();
        return m_running;
    }

signals:
    void ended();

private:
    DesktopPermissionsHelper(pid_t pid, UniqueFd pidfd);
    void reap();

    pid_t m_pid;
    UniqueFd m_pidfd;
    QSocketNotifier* m_notifier = nullptr;
    bool m_running = true;
};

}  // namespace vessik
