/*
 * Lists pending recovery requests and archives from a local HTTPS endpoint, and approves one
 * request with one archive. Both refresh and approve go through connect, which checks the access
 * record, the desktop status and the certificate before it builds a session, and then send through
 * inBackground. m_busy admits one operation at a time. A refresh gathers its pages in locals and
 * publishes them at the end, while m_refreshGeneration lets cancelRefresh make it drop them. After
 * each wait the coroutines check that the model still exists before they touch a member.
 */
#include "recovery/ConnectorArchiveRecoveryModel.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <regex>

#include <QPointer>
#include <QString>

#include "common/PrivateFile.h"
#include "common/Published.h"
#include "common/StrictJson.h"
#include "platform/background/InBackground.h"
#include "recovery/RecoveryLog.h"

namespace vessik {

namespace {

using Json = json::Json;

constexpr const char* kProtocol = "vessik.archive-local.v1";
// The notices are stored in this one language; the view passes them through its translation when
// it shows them.
constexpr const char* kReadFailed = "暂时无法读取备份恢复请求，请确认本机 Connector 已就绪后重试。";
constexpr const char* kNothingPending = "没有等待批准的新设备";
constexpr const char* kApproved = "已批准所选备份，等待新设备完成接收。";
constexpr const char* kApprovalUnconfirmed =
    "批准结果尚未确认，原操作已保留。重新选择同一请求与备份会核对原授权，不会生成另一份授权。";

ConnectorArchiveRecoveryModel::Request requestFrom(const Json& object) {
    json::asObject(object, "request");
    return {json::requireString(object, "operationId"), json::requireString(object, "targetId"),
            json::requireString(object, "verificationCode"), json::requireString(object, "state")};
}

// Only archiveId and revision must be present. A missing committed stays empty, which is not equal
// to true, so approve turns such an archive away just as it does a false one.
ConnectorArchiveRecoveryModel::Archive archiveFrom(const Json& object) {
    json::asObject(object, "archive");
    ConnectorArchiveRecoveryModel::Archive archive;
    archive.sourceAppId = json::optionalString(object, "sourceAppId");
    archive.archiveId = json::requireString(object, "archiveId");
    archive.revision = json::requireString(object, "revision");
    archive.committed = json::optionalBool(object, "committed");
    archive.reasonCode = json::optionalString(object, "reasonCode");
    return archive;
}

// Query values: everything but the unreserved characters is percent-encoded.
std::string percentEncoded(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            // The high four bits pick the first digit and the low four the second: '/' is 0x2F, so
            // 2 and 15 give "%2F". The loop variable is unsigned so that bytes above 127 still
            // index within kHex; "é" in UTF-8 becomes "%C3%A9".
            encoded += kHex[c >> 4];
            encoded += kHex[c & 15];
        }
    }
    return encoded;
}

// The whole token must be 43 letters, digits, '_' or '-'; 42 or 44 characters, or a '=', do not
// match. The pattern is compiled once, on the first call.
bool tokenShaped(const std::string& token) {
    static const std::regex pattern("^[A-Za-z0-9_-]{43}$");
    return std::regex_match(token, pattern);
}

}  // namespace

// What connect hands to refresh and approve. The session is shared because the background call
// holds a reference of its own, and during a refresh m_refreshSession holds another.
struct ConnectorArchiveRecoveryModel::Connection {
    Access access;
    std::shared_ptr<PinnedHttpsSession> session;
    uint16_t port = 0;
};

std::string ConnectorArchiveRecoveryModel::Archive::identity() const {
    return sourceAppId.value_or("") + "/" + archiveId + "/" + revision;
}

ConnectorArchiveRecoveryModel::Environment ConnectorArchiveRecoveryModel::standardEnvironment() {
    Environment env;
    env.nowMs = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    env.session.connectTimeout = std::chrono::seconds(15);
    env.session.idleTimeout = std::chrono::seconds(15);
    env.session.totalTimeout = std::chrono::seconds(60);
    // The same limit that refresh and approve apply again to the body they receive.
    env.session.maxBodyBytes = kReplyMaximum;
    return env;
}

ConnectorArchiveRecoveryModel::ConnectorArchiveRecoveryModel(std::string directory, Environment environment,
                                                             QObject* parent)
    : QObject(parent), m_directory(std::move(directory)), m_env(std::move(environment)) {}

// Ends the session of a refresh that is still waiting. Its coroutine then finds the QPointer null
// and returns without touching a member. An approval keeps its session in its own frame, so it is
// not reached from here.
ConnectorArchiveRecoveryModel::~ConnectorArchiveRecoveryModel() {
    if (m_refreshSession) m_refreshSession->invalidate();
}

ConnectorArchiveRecoveryModel::Access ConnectorArchiveRecoveryModel::decodeAccess(std::string_view text) {
    const Json object = json::parseObject(text);
    return {json::requireString(object, "protocol"), json::requireString(object, "hostDeviceId"),
            json::requireString(object, "generation"), json::requireString(object, "token")};
}

// An absent list leaves its vector empty, but one entry that does not decode throws and rejects
// the whole page. nextAfter is required on the last page too, although refresh ignores it there.
ConnectorArchiveRecoveryModel::Page ConnectorArchiveRecoveryModel::decodePage(std::string_view text) {
    const Json object = json::parseObject(text);
    Page page;
    page.hostDeviceId = json::requireString(object, "hostDeviceId");
    page.generation = json::requireString(object, "generation");
    page.hasMore = json::requireBool(object, "hasMore");
    page.nextAfter = json::requireString(object, "nextAfter");
    if (const Json* archives = json::optional(object, "archives")) {
        for (const Json& entry : json::asArray(*archives, "archives")) page.archives.push_back(archiveFrom(entry));
    }
    if (const Json* requests = json::optional(object, "requests")) {
        for (const Json& entry : json::asArray(*requests, "requests")) page.requests.push_back(requestFrom(entry));
    }
    return page;
}

ConnectorArchiveRecoveryModel::Request ConnectorArchiveRecoveryModel::decodeRequest(std::string_view text) {
    return requestFrom(json::parseObject(text));
}

// The keys come out in the order they are assigned here, so moving a line changes the body that is
// sent.
std::string ConnectorArchiveRecoveryModel::approvalBody(const Request& request, const Archive& archive) {
    json::OrderedJson body;
    body["operationId"] = request.operationId;
    body["sourceAppId"] = archive.sourceAppId.value_or("");
    body["archiveId"] = archive.archiveId;
    body["revision"] = archive.revision;
    body["verificationCode"] = request.verificationCode;
    body["consent"] = std::string(kConsent);
    return json::dump(body);
}

// Both texts are normalized first, so the same text in another form is no advance: "e" with a
// combining accent and the single "é" both become the bytes C3 A9 and compare equal. Any non-empty
// cursor advances from the empty one that starts a listing.
bool ConnectorArchiveRecoveryModel::cursorAdvances(const std::string& cursor, const std::string& next) {
    // UTF-8 bytes sort as their scalars do.
    const QByteArray before = QString::fromUtf8(cursor).normalized(QString::NormalizationForm_C).toUtf8();
    const QByteArray after = QString::fromUtf8(next).normalized(QString::NormalizationForm_C).toUtf8();
    return std::string_view(after.constData(), after.size()) > std::string_view(before.constData(), before.size());
}

// Runs the cheap checks before it reads the certificate and builds the session. Each refusal logs
// its own reason, while the callers show one general notice whatever the cause.
std::optional<ConnectorArchiveRecoveryModel::Connection> ConnectorArchiveRecoveryModel::connect(
    const ConnectorDesktopStatus& status) const {
    const auto refuse = [](const char* why) -> std::optional<Connection> {
        qCWarning(lcRecovery) << "backup recovery endpoint unavailable:" << why;
        return std::nullopt;
    };
    const auto bytes = readPrivateFile(m_directory + "/" + std::string(kAccessFile), kAccessMaximum);
    if (!bytes) return refuse(describe(bytes.error()));
    Access access;
    try {
        access = decodeAccess(*bytes);
    } catch (const json::JsonError&) {
        return refuse("access file does not decode");
    }
    if (access.protocol != kProtocol) return refuse("access file protocol");
    if (status.hostDeviceId != access.hostDeviceId) return refuse("host device differs from the status");
    // The end of validity is exclusive: a status valid until 5000 is already expired when the
    // clock reads 5000.
    if (!(m_env.nowMs() < status.validUntilMs)) return refuse("status expired");
    if (!status.listenerRunning) return refuse("listener not running");
    // The range is checked while the port is still wide. The cast to 16 bits below would turn
    // 65536 into 0.
    if (!status.listenPort || *status.listenPort < 1 || *status.listenPort > 65535) return refuse("listen port");
    if (!tokenShaped(access.token)) return refuse("token shape");
    FileCheck refusal = FileCheck::unopenable;
    const auto der = QuibLocalTLSPin::readCertificateFile(m_directory + "/" + std::string(kCertificateFile), &refusal);
    if (!der) return refuse("runtime certificate");
    Connection connection;
    connection.access = std::move(access);
    connection.session = std::make_shared<PinnedHttpsSession>(QuibLocalTLSPin(*der), m_env.session);
    connection.port = static_cast<uint16_t>(*status.listenPort);
    return connection;
}

// Raising the number makes the waiting refresh see another generation than its own and drop its
// pages. If refresh 3 runs, cancelRefresh(3) moves the counter to 4, and a second cancelRefresh(3)
// no longer matches. Once the refresh has ended there is no session left, and the call does
// nothing.
void ConnectorArchiveRecoveryModel::cancelRefresh(uint64_t refresh) {
    if (!m_refreshSession || refresh != m_refreshGeneration) return;
    ++m_refreshGeneration;
    m_refreshSession->invalidate();
}

QCoro::Task<> ConnectorArchiveRecoveryModel::refresh(std::optional<ConnectorDesktopStatus> status) {
    // Returns before the generation changes, so a caller can compare currentRefresh before and
    // after to learn whether a refresh began.
    if (m_busy || !status) co_return;
    publish(*this, m_busy, true);
    QPointer self(this);
    // Taken before the first wait, so the number is already in place when the caller gets its task
    // back.
    const uint64_t generation = ++m_refreshGeneration;
    auto connection = connect(*status);
    if (!connection) {
        publish(*this, m_notice, std::optional<std::string>(kReadFailed));
        publish(*this, m_busy, false);
        co_return;
    }
    // Kept in a member so that cancelRefresh and the destructor can reach the session during a
    // wait.
    m_refreshSession = connection->session;
    std::vector<Request> requests;
    std::vector<Archive> archives;
    bool failed = false;
    // Each kind is paged from an empty cursor. A failure in the requests also skips the archives,
    // because the inner loop is then not entered.
    for (const char* kind : {"requests", "archives"}) {
        std::string cursor;
        while (!failed) {
            PinnedHttpsRequest exchange;
            exchange.port = connection->port;
            exchange.target = std::string(kEndpoint) + "?kind=" + kind + "&after=" + percentEncoded(cursor);
            exchange.localBackupToken = connection->access.token;
            // The lambda owns its request and shares the session, so the background work does not
            // depend on the model staying alive.
            auto sending =
                inBackground([session = connection->session, exchange = std::move(exchange)] { return session->send(exchange); });
            auto sent = (co_await std::move(sending)).take();
            // Must come before the generation check, which reads a member of a model that may be
            // gone.
            if (!self) co_return;
            if (generation != m_refreshGeneration) {
                // Closed mid-way: what arrived so far is not the whole list, so none of it shows.
                qCInfo(lcRecovery) << "refresh cancelled; nothing published";
                m_refreshSession.reset();
                publish(*this, m_busy, false);
                co_return;
            }
            if (!sent || sent->status != 200 || sent->body.size() > kReplyMaximum) {
                qCWarning(lcRecovery) << "listing failed:"
                                      << (!sent ? describe(sent.error().code) : "status or size refused");
                failed = true;
                break;
            }
            Page page;
            try {
                page = decodePage(sent->body);
            } catch (const json::JsonError& error) {
                qCWarning(lcRecovery) << "listing page refused:" << error.what();
                failed = true;
                break;
            }
            // Every page has to match the access record, or a runtime that changed between two
            // pages would have lists of two generations joined into one.
            if (page.hostDeviceId != connection->access.hostDeviceId ||
                page.generation != connection->access.generation) {
                qCWarning(lcRecovery) << "listing page is of another host or generation";
                failed = true;
                break;
            }
            // Without this check a repeated cursor would fetch the same page again without end.
            // Going from "b" to "b" or back to "a" fails the refresh.
            if (page.hasMore && !cursorAdvances(cursor, page.nextAfter)) {
                qCWarning(lcRecovery) << "listing cursor does not advance";
                failed = true;
                break;
            }
            requests.insert(requests.end(), page.requests.begin(), page.requests.end());
            archives.insert(archives.end(), page.archives.begin(), page.archives.end());
            if (!page.hasMore) break;
            cursor = page.nextAfter;
        }
    }
    connection->session->invalidate();
    m_refreshSession.reset();
    // A failure changes only the notice; the lists of the last complete refresh stay on show.
    if (failed) {
        publish(*this, m_notice, std::optional<std::string>(kReadFailed));
    } else {
        // Read before the move below empties the vector.
        const bool nothingPending = requests.empty();
        publish(*this, m_requests, std::move(requests));
        publish(*this, m_archives, std::move(archives));
        publish(*this, m_notice, nothingPending ? std::optional<std::string>(kNothingPending) : std::nullopt);
    }
    publish(*this, m_busy, false);
}

QCoro::Task<> ConnectorArchiveRecoveryModel::approve(Request request, Archive archive,
                                                     std::optional<ConnectorDesktopStatus> status) {
    // Comparing with true refuses both false and absent. These refusals are silent: neither the
    // notice nor busy changes.
    if (m_busy || !status || !archive.sourceAppId || archive.committed != true) co_return;
    publish(*this, m_busy, true);
    QPointer self(this);
    // Once a request is sent, a failure leaves open whether the server took it, so the notice says
    // unconfirmed, not refused. The lambda uses this, so after the wait it may run only behind the
    // self check.
    const auto fail = [this](const char* why) {
        qCWarning(lcRecovery) << "approval not confirmed:" << why;
        publish(*this, m_notice, std::optional<std::string>(kApprovalUnconfirmed));
        publish(*this, m_busy, false);
    };
    auto connection = connect(*status);
    if (!connection) {
        fail("no connection");
        co_return;
    }
    PinnedHttpsRequest exchange;
    exchange.port = connection->port;
    exchange.target = std::string(kEndpoint);
    exchange.jsonBody = approvalBody(request, archive);
    exchange.localBackupToken = connection->access.token;
    auto sending =
        inBackground([session = connection->session, exchange = std::move(exchange)] { return session->send(exchange); });
    auto sent = (co_await std::move(sending)).take();
    if (!self) co_return;
    connection->session->invalidate();
    if (!sent || sent->status != 200 || sent->body.size() > kReplyMaximum) {
        fail(!sent ? describe(sent.error().code) : "status or size refused");
        co_return;
    }
    Request echoed;
    try {
        echoed = decodeRequest(sent->body);
    } catch (const json::JsonError&) {
        fail("reply does not decode");
        co_return;
    }
    // A status of 200 is not enough: the reply must name the same operation, target and code, and
    // its state must be one of these two.
    if (echoed.operationId != request.operationId || echoed.targetId != request.targetId ||
        echoed.verificationCode != request.verificationCode ||
        (echoed.state != "approved" && echoed.state != "received")) {
        fail("reply does not echo the request");
        co_return;
    }
    // Only the approved request leaves the list. m_busy has kept refresh from replacing m_requests
    // during the wait, so this is still the list the approval began with.
    std::vector<Request> remaining;
    std::copy_if(m_requests.begin(), m_requests.end(), std::back_inserter(remaining),
                 [&](const Request& entry) { return entry.operationId != request.operationId; });
    qCInfo(lcRecovery) << "backup recovery approved";
    publish(*this, m_requests, std::move(remaining));
    publish(*this, m_notice, std::optional<std::string>(kApproved));
    // Cleared last, so by the time another operation may start, the list and the notice are
    // already up to date.
    publish(*this, m_busy, false);
}

}  // namespace vessik
