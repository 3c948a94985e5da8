#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QObject>

namespace vessik {

class UserDefaults;

// The application's self-updater as the application model uses it: created for the state
// directory, started once, asked to check, observed for its state. This stand-in keeps the
// documented state and stored switches; it has no update script to run yet.
class ConnectorUpdater : public QObject {
    Q_OBJECT

public:
    struct Release {
        std::string version;
        int64_t build = 0;
    };

    static constexpr const char* kAutomaticKey = "connector.update.automatic";
    static constexpr const char* kDownloadKey = "connector.update.download";
    // Posted on the default notification centre once per newly offered build.
    static constexpr const char* kAvailable = "VessikConnectorUpdateAvailable";

    ConnectorUpdater(std::string directory, bool inspection, QObject* parent = nullptr);
    ConnectorUpdater(std::string directory, bool inspection, UserDefaults& defaults, QObject* parent = nullptr);

    void start();
    void check(bool manual);

    bool active() const { return m_active; }
    bool busy() const { return m_busy; }
    bool manuallyChecked() const { return m_manuallyChecked; }
    bool hasNotice() const { return m_release.has_value() || m_phase == "failed" || m_manuallyChecked || m_busy; }
    const std::optional<Release>& release() const { return m_release; }
    const std::string& phase() const { return m_phase; }
    const std::string& directory() const { return m_directory; }
    bool inspection() const { return m_inspection; }

    // What a check that finds a newer build publishes: the release, and the in-application
    // notification once per newly offered build. The stand-in has no script to find one.
    void offerRelease(Release release);

    bool automatic() const;
    void setAutomatic(bool value);
    bool autoDownload() const;
    void setAutoDownload(bool value);

signals:
    void willChange();
    void changed();

private:
    std::string m_directory;
    bool m_inspection;
    UserDefaults& m_defaults;
    bool m_active = false;
    bool m_busy = false;
    bool m_manuallyChecked = false;
    std::optional<Release> m_release;
    std::string m_phase = "idle";
};

}  // namespace vessik
