#pragma once

#include <optional>
#include <string>

#include <QFuture>
#include <QObject>

namespace vessik {

// The runtime's supervisor as the installation session meets it. A QObject so that the duplicate
// cleanup, which waits, sees it go with the application and then records nothing.
class SupervisedRuntime : public QObject {
public:
    using QObject::QObject;

    // Whether the runtime that runs now is the one this installed copy ships.
    virtual QFuture<bool> isCurrentInstalledRuntime() = 0;
    // Records an installation phase, with a reason code, for the diagnostic report.
    virtual void installationPhase(const std::string& phase, const std::optional<std::string>& reason) = 0;
};

}  // namespace vessik
