#pragma once

#include <optional>
#include <string>

#include <QCoro/QCoroTask>

namespace vessik {

class ConnectorRuntime;

// Start-time installation and the later duplicate cleanup. This stand-in treats the running
// copy as the installed one and has no duplicates to look for; the installer replaces it.
class ConnectorInstallationSession {
public:
    ConnectorInstallationSession() = default;
    virtual ~ConnectorInstallationSession() = default;

    // None: this copy is the installed one and start-up continues. A path: the installed copy
    // that is to run instead. Throws ConnectorInstallation::Failure or another error.
    virtual QCoro::Task<std::optional<std::string>> prepare();
    // Returns at once when the cleanup has completed before or a check is running.
    virtual QCoro::Task<> cleanPreviousApplications(ConnectorRuntime& runtime);
};

}  // namespace vessik
