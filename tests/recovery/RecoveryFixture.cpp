/*
 * Sets up what an archive recovery model needs to run against a local TLS server: a temporary
 * state directory with the server's certificate and an access file, and a status that carries the
 * server's port. Until serve() installs its handler, requests are answered with 404. The handler
 * then checks the token from the access file, approves posted requests and hands out lists page by
 * page. turnUntil() keeps Qt's event loop running while a test waits for a result.
 */
#include "RecoveryFixture.h"

#include <sys/stat.h>

#include <cstdio>

#include <QCoreApplication>
#include <QThread>

namespace vessik::test {

namespace {

using Json = nlohmann::json;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The value of `name` in a target's query, undecoded.
std::string queryValue(const std::string& target, const std::string& name) {
    const auto query = target.find('?');
    if (query == std::string::npos) return {};
    std::size_t at = query + 1;
    while (at < target.size()) {
        // find returns npos for the last pair, and min cuts that to the end of the target. For
        // "/x?kind=requests&after=c001" and "after" the result is "c001".
        const std::size_t end = std::min(target.find('&', at), target.size());
        const std::string pair = target.substr(at, end - at);
        if (pair.starts_with(name + "=")) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

}  // namespace

RecoveryRuntime::RecoveryRuntime() {
    m_state = std::make_unique<QuibStateDirectory>(m_dir.path());
    ::mkdir((m_dir.path() + "/backup-archive-local-v1").c_str(), 0700);
    // The same certificate goes to the state directory and to the server, so a client that reads
    // the directory can verify the connection.
    auto certificate = TestCertificate::make();
    m_state->writeCertificate(certificate.certificatePem);
    m_server = std::make_unique<TestTlsServer>(certificate,
                                               [](const TestHttpRequest&) { return TestHttpResponse{404, "{}", {}}; });
    writeAccess(access());
}

Json RecoveryRuntime::access() const {
    return {{"protocol", "vessik.archive-local.v1"},
            {"hostDeviceId", QuibStateDirectory::kHostDeviceId},
            {"generation", kGeneration},
            {"token", QuibStateDirectory::token('b')}};
}

// The mode is a parameter so that a test can also write the file with other permissions.
void RecoveryRuntime::writeAccess(const Json& access, mode_t mode) const {
    m_state->writeFile("backup-archive-local-v1/access.json", access.dump(), mode);
}

ConnectorDesktopStatus RecoveryRuntime::status() const {
    ConnectorDesktopStatus status;
    // Counted from the call, so a test that runs longer than 14 seconds needs a new status.
    status.validUntilMs = nowMs() + 14'000;
    status.listenerRunning = true;
    status.listenPort = m_server->port();
    status.hostDeviceId = QuibStateDirectory::kHostDeviceId;
    return status;
}

ConnectorArchiveRecoveryModel& RecoveryRuntime::model() {
    // Built on first use, so a test can still change the files in the directory before the model
    // exists.
    if (!m_model) m_model = std::make_unique<ConnectorArchiveRecoveryModel>(m_dir.path());
    return *m_model;
}

Json RecoveryRuntime::request(const std::string& id, const std::string& code) {
    return {{"operationId", id}, {"targetId", "target-" + id}, {"verificationCode", code}, {"state", "pending"}};
}

Json RecoveryRuntime::archive(const std::string& id, bool committed, std::optional<std::string> source) {
    Json archive{{"archiveId", id}, {"revision", "r-" + id}, {"committed", committed}};
    // Without a source the key is left out, not set to null.
    if (source) archive["sourceAppId"] = *source;
    return archive;
}

void RecoveryRuntime::serve(std::vector<Json> requests, std::vector<Json> archives, std::size_t pageSize) {
    // The lists are captured by value, since the handler outlives this call.
    m_server->setHandler([requests, archives, pageSize](const TestHttpRequest& request) {
        if (request.header("x-vessik-local-backup") != QuibStateDirectory::token('b'))
            return TestHttpResponse{403, "{}", {}};
        if (request.method == "POST") {
            const Json body = Json::parse(request.body);
            // Echoes the posted id and code as approved. The captured list is not changed, so a
            // later GET still shows the request as pending.
            Json reply = RecoveryRuntime::request(body["operationId"].get<std::string>(),
                                                  body["verificationCode"].get<std::string>());
            reply["state"] = "approved";
            return TestHttpResponse{200, reply.dump(), {}};
        }
        const std::string kind = queryValue(request.target, "kind");
        const std::string after = queryValue(request.target, "after");
        const auto& items = kind == "requests" ? requests : archives;
        // The cursor is "c" and the number of the next page: "c002" gives page 2, counted from 0.
        // With 5 items and a page size of 2, that page holds only item 4, and hasMore is 6 < 5, so
        // false.
        const std::size_t page = after.empty() ? 0 : std::stoul(after.substr(1));
        Json reply{{"hostDeviceId", QuibStateDirectory::kHostDeviceId}, {"generation", kGeneration}};
        Json list = Json::array();
        for (std::size_t i = page * pageSize; i < std::min(items.size(), (page + 1) * pageSize); ++i) {
            list.push_back(items[i]);
        }
        reply[kind] = list;
        reply["hasMore"] = (page + 1) * pageSize < items.size();
        char cursor[16];
        std::snprintf(cursor, sizeof cursor, "c%03zu", page + 1);
        reply["nextAfter"] = cursor;
        return TestHttpResponse{200, reply.dump(), {}};
    });
}

// Tests done before the time limit, so a condition that already holds succeeds even with a limit
// of zero. The short sleep keeps the wait from using a whole core.
bool turnUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

}  // namespace vessik::test
