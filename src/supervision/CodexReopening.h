#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <QCoro/QCoroTask>

#include "platform/workspace/RunningApplications.h"
#include "supervision/SharedCodex.h"

namespace vessik {

class ConnectorRuntime;

// Reopening the Codex desktop application with shared input: quits the running Codex after the
// user agrees and opens it again with the settings the supervised runtime gives; every outcome but
// a cancellation ends in one alert.
class CodexReopening : public QObject {
    Q_OBJECT

public:
    // The desktop and the user as this action meets them; tests replace any part.
    struct Environment {
        std::function<std::optional<std::string>()> find;  // the installed bundle
        std::function<bool(const std::string& bundle)> verify;
        std::function<std::vector<RunningApplication>()> running;
        std::function<bool(const RunningApplication&)> askToQuit;  // the normal quit request
        std::function<bool(const RunningApplication&)> hasTerminated;
        std::function<bool(const std::string& bundle, const SharedCodex::LaunchSettings&)> open;
        // The confirmation alert: true when the user chose to restart Codex.
        std::function<QCoro::Task<bool>()> confirm;
        // The result alert with a source text; done when it was closed.
        std::function<QCoro::Task<>(std::string text)> alert;
        std::function<std::chrono::steady_clock::time_point()> monotonicNow = [] {
            return std::chrono::steady_clock::now();
        };
        std::chrono::milliseconds quitDeadline{30'000};
        std::chrono::milliseconds quitPoll{200};
    };
    // The session's Codex, found by its desktop entry and verified by its team; no alerts.
    static Environment standardEnvironment();

    explicit CodexReopening(const ConnectorRuntime& supervisor, Environment environment = standardEnvironment(),
                            QObject* parent = nullptr);
    ~CodexReopening() override;

    // ---- published state ----
    bool openingSharedCodex() const { return m_openingSharedCodex; }

    QFuture<void> openCodexWithSharedInput();

signals:
    // Before and after any published property changes.
    void willChange();
    void changed();

private:
    QCoro::Task<> runSharedCodex(QPromise<void> done);
    QCoro::Task<std::optional<std::string>> requestCodexSharedInput();

    const ConnectorRuntime& m_supervisor;
    Environment m_env;
    bool m_openingSharedCodex = false;
};

}  // namespace vessik
