// Operations: one envelope in flight, written durably before it is sent, settled by its receipt.
#include <system_error>

#include <QPointer>

#include "common/PrivateFile.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPendingReceipt.h"

namespace vessik {

namespace {

// A value that is not an object reads like a missing member, so callers need no check of their own
// first.
std::optional<std::string> textOf(const json::Json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// A second operation is refused, not queued. If the request throws, or its receipt is neither
// accepted nor rejected, the slot stays taken and recoverPendingReceipt asks again later.
QCoro::Task<QuibResponse> ConnectorQuibModel::operation(std::string kind, Json data,
                                                        std::optional<std::string> endpointOverride) {
    if (m_pending) throw ConnectorQuibFileError(ConnectorQuibFileError::Code::writeFileExists, "operation pending");
    const auto hostDeviceId = accessText("hostDeviceId");
    if (!hostDeviceId) throw ConnectorQuibFileError(ConnectorQuibFileError::Code::readUnknown, "no access file");

    // The time in the id is read back by setAsideIfLost to judge the operation's age. At
    // 1700000000000 ms the id starts with "quib1_1700000000000_", followed by 32 hex digits.
    const std::string operationId = "quib1_" + std::to_string(m_clock->wallMs()) + "_" +
                                    QUuid::createUuid().toString(QUuid::Id128).toLower().toStdString();
    Json envelope = {{"protocol", kProtocol},
                     {"hostDeviceId", *hostDeviceId},
                     {"operationId", operationId},
                     {"quibId", m_quibID.value_or("")},
                     {"endpointId", endpointOverride.value_or(m_endpoint)},
                     {"kind", std::move(kind)},
                     {"data", std::move(data)}};
    m_pending = envelope;  // the slot is taken before anything is written or awaited
    // Remembers the runtime run, so that a later "unknown" answer from another run can be
    // recognised as final.
    m_pendingSentTo = accessText("bootId");

    std::error_code written;
    try {
        written = writeFileAtomically(pendingPath(), json::dump(envelope), 0600);
    } catch (...) {
        m_pending.reset();
        throw;
    }
    if (written) {
        // Never sent: the slot is free again, and the file must not bring it back after a restart.
        m_pending.reset();
        static_cast<void>(writeFileAtomically(pendingPath(), "{}", 0600));
        qCWarning(lcCompanion) << "pending operation could not be written:" << written.message().c_str();
        throw std::system_error(written, "pending operation");
    }

    // The model may be destroyed while the request is awaited, and finish touches its members. The
    // response lives in the coroutine and can be returned either way.
    QPointer<ConnectorQuibModel> self(this);
    auto sending = request("operations/" + operationId, envelope, false);
    QuibResponse response = co_await sending;
    if (self) finish(response);
    co_return response;
}

// Settles the slot both for a direct reply and for a polled receipt. States other than accepted
// and rejected leave the operation pending.
void ConnectorQuibModel::finish(const QuibResponse& response) {
    const Json* receipt = response["receipt"];
    if (!receipt || !receipt->is_object()) return;
    const std::string state = textOf(*receipt, "state").value_or("");
    if (state != "accepted" && state != "rejected") return;
    const auto pendingId = m_pending ? textOf(*m_pending, "operationId") : std::nullopt;
    // A late receipt of another operation must not free the slot.
    if (textOf(*receipt, "operationId") != pendingId) return;
    // The file is cleared before the memory. If that fails, the slot stays taken and a later
    // receipt can try again; otherwise a restart would load an operation that is already settled.
    if (auto error = writeFileAtomically(pendingPath(), "{}", 0600)) {
        qCWarning(lcCompanion) << "settled operation could not be cleared:" << error.message().c_str();
        return;
    }
    qCInfo(lcCompanion) << "operation settled:" << state.c_str();
    m_pending.reset();
}

// Starts at most one receipt poll at a time. A condition that does not hold just returns, leaving
// the operation pending for a later call.
void ConnectorQuibModel::recoverPendingReceipt() {
    if (m_recoveringReceipt) return;
    if (m_clock->monotonic() < m_nextReceiptAttempt) return;
    if (!m_pending || !m_pending->is_object() || m_pending->empty()) return;
    const auto operationId = textOf(*m_pending, "operationId");
    // Both ids go into the request path and query in pollReceipt, and the envelope may come from
    // the pending file, so their form is checked first.
    if (!operationId || !ConnectorQuibPendingReceipt::isOperationID(*operationId)) return;
    const auto endpointId = textOf(*m_pending, "endpointId");
    if (!endpointId || !ConnectorQuibPendingReceipt::isEndpointID(*endpointId)) return;
    if (textOf(*m_pending, "protocol") != std::optional<std::string>(kProtocol)) return;
    if (textOf(*m_pending, "hostDeviceId") != accessText("hostDeviceId")) return;
    const auto quibId = textOf(*m_pending, "quibId");
    if (!m_quibID || !quibId || *quibId != *m_quibID) return;

    // Set before the call because a QCoro task runs at once up to its first suspension and
    // pollReceipt clears the flag itself. Set afterwards, the flag could stay on for good.
    m_recoveringReceipt = true;
    // The spacing counts from the start of a poll: one begun at 100 s allows the next at 115 s.
    m_nextReceiptAttempt = m_clock->monotonic() + kReceiptSpacing;
    pollReceipt(*m_pending, *operationId, *endpointId, accessText("bootId"));
}

// The returned task is dropped by its caller and runs on by itself. The parameters are copies
// because m_pending and the access record can change during the wait.
QCoro::Task<> ConnectorQuibModel::pollReceipt(Json envelope, std::string operationId, std::string endpointId,
                                              std::optional<std::string> bootId) {
    QPointer<ConnectorQuibModel> self(this);
    std::optional<QuibResponse> reply;
    bool unknownToRuntime = false;
    try {
        auto polling = request("operations/" + operationId + "?endpointId=" + endpointId, std::nullopt, true);
        reply = co_await polling;
    } catch (const ConnectorQuibReceiptFailure&) {
        // Only this failure can lead to retiring the operation; after other errors it stays
        // pending.
        unknownToRuntime = true;
    } catch (const std::exception& error) {
        qCInfo(lcCompanion) << "receipt poll failed:" << error.what();
    }
    // Tested before any member is touched. The flag is then cleared on the next line whatever the
    // outcome was.
    if (!self) co_return;
    m_recoveringReceipt = false;

    if (reply) {
        // A reply that arrives after the runtime run has changed is dropped, and the operation
        // stays pending.
        if (accessText("bootId") == bootId) finish(*reply);
        co_return;
    }
    if (!unknownToRuntime) co_return;
    // Only an answer of the same runtime run may retire anything.
    if (!bootId || accessText("bootId") != bootId) co_return;
    try {
        // The file is read afresh because the copy in memory may still describe a run that has
        // ended. An unreadable file retires nothing.
        if (textOf(readPrivateJson(kAccessFile, kMaxAccessBytes), "bootId") != bootId) co_return;
    } catch (const std::exception&) {
        co_return;
    }
    // The operation may have been settled or replaced during the wait.
    if (!m_pending || textOf(*m_pending, "operationId") != std::optional<std::string>(operationId)) co_return;
    if (textOf(envelope, "kind") != std::optional<std::string>("endpoint")) {
        setAsideIfLost(operationId, *bootId);
        co_return;
    }
    if (!ConnectorQuibPendingReceipt::canRetireEndpoint(envelope, m_endpoint, m_registered || m_lease.has_value()))
        co_return;
    try {
        // Archiving comes before the slot is freed, so a refusal or an error leaves the operation
        // pending.
        if (!ConnectorQuibPendingReceipt::archive(envelope, pendingPath())) co_return;
    } catch (const std::exception& error) {
        qCWarning(lcCompanion) << "archiving an unconfirmed registration failed:" << error.what();
        co_return;
    }
    qCInfo(lcCompanion) << "unconfirmed endpoint registration archived";
    if (textOf(envelope, "endpointId") == std::optional<std::string>(m_endpoint)) {
        // The next registration uses a new id, not the one left unconfirmed. An envelope sent for
        // another endpoint leaves m_endpoint as it is.
        m_endpoint = newEndpointId();
        ++m_generation;
    }
    m_pending.reset();
}

// An operation the runtime does not know is lost for good once it was sent to an earlier runtime
// run, or once no copy of it can still be on its way; it is set aside, never sent again, and the
// slot is free. Until then it stays pending.
void ConnectorQuibModel::setAsideIfLost(const std::string& operationId, const std::string& bootId) {
    // An operation read back from the pending file has no recorded run, so only its age can
    // decide.
    const bool earlierRun = m_pendingSentTo && *m_pendingSentTo != bootId;
    const auto madeAt = ConnectorQuibPendingReceipt::operationTime(operationId);
    // An operation made at 1000000 ms is valid until 1060000: at that moment it still waits, and
    // at 1060001 it is set aside. The 0 is not compared, since the condition below tests madeAt
    // first.
    const auto validUntil =
        madeAt ? *madeAt + std::chrono::duration_cast<std::chrono::milliseconds>(kOperationValidity).count() : 0;
    if (!earlierRun && !(madeAt && m_clock->wallMs() > validUntil)) return;
    try {
        // If this throws, the slot stays taken, so the operation is not forgotten without a
        // record.
        ConnectorQuibPendingReceipt::setAside(pendingPath(), m_clock->wallMs(),
                                              ConnectorQuibPendingReceipt::kUnansweredPrefix);
    } catch (const std::exception& error) {
        qCWarning(lcCompanion) << "setting an unanswered operation aside failed:" << error.what();
        return;
    }
    qCWarning(lcCompanion) << (earlierRun ? "operation unknown to the runtime since it restarted; set aside"
                                          : "operation unknown to the runtime past its validity; set aside");
    m_pending.reset();
    m_pendingSentTo.reset();
}

}  // namespace vessik
