#include "app/DesktopPermissionsHelper.h"

#include <cstring>

#include "app/ConnectorLog.h"
#include "common/DetachedProcess.h"
#include "platform/background/DetachedChild.h"

namespace vessik {

std::unique_ptr<DesktopPermissionsHelper> DesktopPermissionsHelper::launch(const std::string& program) {
    DetachedRequest request;
    request.program = program;
    request.arguments = {"--system-permissions"};
    const auto spawned = spawnDetached(request);
    if (!spawned) {
        qCWarning(appLog) << "permissions walkthrough not started:" << std::strerror(spawned.error());
        return nullptr;
    }
    qCInfo(appLog) << "permissions walkthrough started, pid" << *spawned;
    return std::unique_ptr<DesktopPermissionsHelper>(new DesktopPermissionsHelper(*spawned));
}

DesktopPermissionsHelper::DesktopPermissionsHelper(pid_t pid) : m_child(new DetachedChild(pid, this)) {
    connect(m_child, &DetachedChild::ended, this, [this] {
        if (const auto& ending = m_child->ending())
            qCInfo(appLog) << "permissions walkthrough ended:" << (ending->signaled ? "signal" : "status")
                                  << ending->status;
        emit ended();
    });
}

// The walkthrough keeps running; the child watch reaps it whenever it ends.
DesktopPermissionsHelper::~DesktopPermissionsHelper() = default;

pid_t DesktopPermissionsHelper::pid() const { return m_child->pid(); }

bool DesktopPermissionsHelper::isRunning() { return m_child->isRunning(); }

}  // namespace vessik
