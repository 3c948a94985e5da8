#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "recovery/ConnectorArchiveRecoveryModel.h"
#include "support/TempDir.h"
#include "support/tls/QuibStateDirectory.h"
#include "support/tls/TestTlsServer.h"

// A state directory with the recovery access file and the runtime's certificate, a TLS server
// that pages requests and archives as the runtime would, and a status that points at it.
namespace vessik::test {

class RecoveryRuntime {
public:
    static inline const std::string kGeneration = "gen-7";

    RecoveryRuntime();

    // Pages of `kind` the server answers with, in order; the cursor of page n is "c<n>".
    void serve(std::vector<nlohmann::json> requests, std::vector<nlohmann::json> archives, std::size_t pageSize = 2);
    // Replaces the whole handler.
    void handle(TestTlsServer::Handler handler) { m_server->setHandler(std::move(handler)); }
    std::vector<TestHttpRequest> received() const { return m_server->requests(); }

    ConnectorDesktopStatus status() const;
    nlohmann::json access() const;
    void writeAccess(const nlohmann::json& access, mode_t mode = 0600) const;
    ConnectorArchiveRecoveryModel& model();
    const std::string& directory() const { return m_dir.path(); }
    QuibStateDirectory& state() { return *m_state; }
    int port() const { return m_server->port(); }

    static nlohmann::json request(const std::string& id, const std::string& code = "482913");
    static nlohmann::json archive(const std::string& id, bool committed = true,
                                  std::optional<std::string> source = std::string("app.vessik"));

private:
    TempDir m_dir;
    std::unique_ptr<QuibStateDirectory> m_state;
    std::unique_ptr<TestTlsServer> m_server;
    std::unique_ptr<ConnectorArchiveRecoveryModel> m_model;
};

// Keeps the event loop turning until `done` holds or the time is up.
bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace vessik::test
