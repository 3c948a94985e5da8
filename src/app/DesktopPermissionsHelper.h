#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include <QObject>

namespace vessik {

class DetachedChild;

// A detached viewcaster permissions walkthrough: it outlives the application if need be, and
// while the application runs it is reaped as soon as it ends, so it never lingers as a zombie;
// dropped while it runs, it is still reaped when it ends.
class DesktopPermissionsHelper : public QObject {
    Q_OBJECT

public:
    // Starts `program --system-permissions` with all three standard streams on /dev/null;
    // null when it could not be started.
    static std::unique_ptr<DesktopPermissionsHelper> launch(const std::string& program);
    ~DesktopPermissionsHelper() override;

    pid_t pid() const;
    bool isRunning();

signals:
    void ended();

private:
    explicit DesktopPermissionsHelper(pid_t pid);

    DetachedChild* m_child;
};

}  // namespace vessik
