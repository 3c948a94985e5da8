#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QFuture>
#include <QObject>
#include <QPromise>

#include <QCoro/QCoroTask>

#include "supervision/DiagnosticReport.h"

namespace vessik {

class ConnectorRuntime;

// Diagnostics for the developers: the full report saved into the user's Downloads folder, and the
// short upgrade, port and installation diagnostic put on the pasteboard. Reads the supervisor's
// launch record and installation phase; owns the notice line that tells how either went, and
// shows there the supervisor's installation-risk finding.
class DiagnosticExport : public QObject {
    Q_OBJECT

public:
    // What the export takes from its surroundings; tests replace any part.
    struct Environment {
        std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
        // The user's Downloads folder, where an exported report goes; none when the user has none.
        std::function<std::optional<std::string>()> downloadsFolder;
        // The report's view of this machine and of the user defaults.
        std::function<DiagnosticReport::Surroundings()> reportSurroundings;
        // Replaces the general pasteboard's content with a plain string.
        std::function<void(const std::string&)> copyText;
    };
    // The session's Downloads folder and pasteboard, this machine.
    static Environment standardEnvironment();

    explicit DiagnosticExport(const ConnectorRuntime& supervisor, Environment environment = standardEnvironment(),
                              QObject* parent = nullptr);
    ~DiagnosticExport() override;

    // ---- published state ----
    const std::optional<std::string>& diagnosticNotice() const { return m_diagnosticNotice; }
    bool exportingDiagnostic() const { return m_exportingDiagnostic; }
    const std::optional<std::string>& diagnosticFileURL() const { return m_diagnosticFileURL; }

    // Writes the full report into a new file of the Downloads folder.
    QFuture<void> exportDiagnostic();
    // Puts the short upgrade, port and installation diagnostic on the pasteboard.
    QFuture<void> copyUpgradeDiagnostic();

signals:
    // Before and after any published property changes.
    void willChange();
    void changed();

private:
    QCoro::Task<> runExport(std::string runtime, std::string directory, std::string folder, std::string name,
                            QPromise<void> done);
    QCoro::Task<> runCopy(std::string runtime, std::string directory, QPromise<void> done);

    const ConnectorRuntime& m_supervisor;
    Environment m_env;
    std::optional<std::string> m_diagnosticNotice;
    bool m_exportingDiagnostic = false;
    std::optional<std::string> m_diagnosticFileURL;
    bool m_copyingDiagnostic = false;
};

}  // namespace vessik
