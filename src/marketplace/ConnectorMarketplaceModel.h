#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include <QCoro/QCoroTask>

#include "common/ChildRunGroup.h"
#include "common/StrictJson.h"
#include "localization/UILocalizationCatalog.h"
#include "marketplace/MCPMarketRecords.h"

// The MCP marketplace for the state directory: no work until its sheet asks for it. Every
// operation is one or two runs of the runtime's marketplace script, one at a time: an
// operation started while another runs is dropped, not queued. Confined to the main thread.
namespace vessik {

class ConnectorMarketplaceModel : public QObject {
    Q_OBJECT

public:
    // Where the script lives and how long one run may take.
    struct ScriptHost {
        // The application's resources folder; none makes every operation fail with
        // "MCP_COMPONENT_UNAVAILABLE".
        std::function<std::optional<std::string>()> resourceFolder;
        std::chrono::milliseconds watchdog;
    };
    static ScriptHost bundleHost();

    static constexpr const char* kApp = "dorvo";

    explicit ConnectorMarketplaceModel(std::string directory, QObject* parent = nullptr);
    ConnectorMarketplaceModel(std::string directory, ScriptHost host, QObject* parent = nullptr);
    // Ends a script that still runs, with its process group.
    ~ConnectorMarketplaceModel() override;

    const std::string& directory() const { return m_directory; }

    // Published state; `changed` follows every change.
    const std::string& query() const { return m_query; }
    const std::vector<MCPMarketEntry>& entries() const { return m_entries; }
    const std::vector<MCPMarketInstallation>& installations() const { return m_installations; }
    bool busy() const { return m_busy; }
    // The notice or failure line in the source language, and as the catalog translates it.
    std::optional<std::string> message() const;
    const std::optional<UIText>& messageText() const { return m_message; }
    const std::optional<std::string>& nextCursor() const { return m_nextCursor; }
    // A catalogue search has answered: `entries` is what it found, so an empty list means nothing
    // matched rather than nothing asked yet.
    bool catalogueAnswered() const { return m_catalogueAnswered; }
    const std::optional<MCPMarketInstallation>& editing() const { return m_editing; }
    const std::map<std::string, std::string>& values() const { return m_values; }

    // Written by the sheet.
    void setQuery(std::string query);
    void setEditing(std::optional<MCPMarketInstallation> editing);
    void setValues(std::map<std::string, std::string> values);
    void setValue(const std::string& key, std::string text);
    // The settings of an installed service: every field's default, then the editor for it.
    void openSettings(const MCPMarketInstallation& installation);

    // The sheet's operations.
    QCoro::Task<> loadInstalled();
    QCoro::Task<> search(bool more);
    QCoro::Task<> install(MCPMarketEntry entry, MCPMarketChoice choice);
    QCoro::Task<> checkUpdate(MCPMarketInstallation installation);
    QCoro::Task<> enable(MCPMarketInstallation installation);
    QCoro::Task<> disable(MCPMarketInstallation installation, bool uninstall);

    // Ends every script still running, with its process group, and waits for them (at most a
    // few seconds); later operations fail. Called when the application quits.
    void endScripts();
    // How long quitting waits for the scripts: their SIGTERM grace and a little more.
    static constexpr std::chrono::milliseconds kScriptEndLimit{4000};

    // The line shown for a failure with `code`: its text with the code in parentheses.
    static UIText failureMessage(const std::string& code);
    static std::string failureText(const std::string& code) { return failureMessage(code).text(); }

signals:
    void changed();

private:
    using Operation = std::function<QCoro::Task<>()>;
    QCoro::Task<> work(Operation operation);
    QCoro::Task<> readInstalled();
    QCoro::Task<> add(MCPMarketEntry entry, MCPMarketChoice choice, bool replace);
    QCoro::Task<std::string> call(std::string operation, json::Json request, std::optional<std::string> id);

    void setBusy(bool busy);
    void setMessage(std::optional<UIText> message);
    void editDefaults(const MCPMarketInstallation& installation);

    std::string m_directory;
    ScriptHost m_host;
    std::shared_ptr<ChildRunGroup> m_scripts;  // shared with the threads that run the scripts

    std::string m_query;
    std::vector<MCPMarketEntry> m_entries;
    std::vector<MCPMarketInstallation> m_installations;
    bool m_busy = false;
    std::optional<UIText> m_message;
    std::optional<std::string> m_nextCursor;
    bool m_catalogueAnswered = false;
    std::optional<MCPMarketInstallation> m_editing;
    std::map<std::string, std::string> m_values;
};

}  // namespace vessik
