#pragma once

#include "supervision/ConnectorRuntime.h"
#include "updates/SupervisedRuntime.h"

namespace vessik {

// The supervisor behind the installation session's view of it. A child of the supervisor, so the
// session sees both go at once.
class SupervisedConnectorRuntime final : public SupervisedRuntime {
public:
    explicit SupervisedConnectorRuntime(ConnectorRuntime& runtime) : SupervisedRuntime(&runtime), m_runtime(runtime) {}

    QFuture<bool> isCurrentInstalledRuntime() override { return m_runtime.isCurrentInstalledRuntime(); }
    void installationPhase(const std::string& phase, const std::optional<std::string>& reason) override {
        m_runtime.installationPhase(phase, reason);
    }

private:
    ConnectorRuntime& m_runtime;
};

}  // namespace vessik
