// The pinned transport: the access file, the session per runtime run and one checked exchange.
#include <cerrno>
#include <system_error>

#include <QPointer>

#include "common/PrivateFile.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibPendingReceipt.h"
#include "companion/QuibReplyCheck.h"
#include "companion/ledger/LedgerJson.h"
#include "platform/background/InBackground.h"
#include "platform/tlspin/PinnedHttpsSession.h"
#include "supervision/ConnectorStatusFile.h"

namespace vessik {

namespace {

using Code = ConnectorQuibFileError::Code;

ConnectorQuibFileError corrupt(const char* check) { return ConnectorQuibFileError(Code::readCorruptFile, check); }

// An absent key and a value of another type both give nullopt, so each caller handles a mistyped
// field exactly as a missing one.
std::optional<std::string> textOf(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Turns a refused read into the exception its callers sort by. A missing file becomes ENOENT,
// which reloadPending tells apart as "nothing pending"; a failed read becomes EIO; every other
// check result is reported as a corrupt file.
[[noreturn]] void throwFileCheck(FileCheck check, const char* what) {
    switch (check) {
    case FileCheck::missing: throw std::system_error(ENOENT, std::generic_category(), what);
    case FileCheck::readFailed: throw std::system_error(EIO, std::generic_category(), what);
    default: throw corrupt(what);
    }
}

// The exchange outlived the model that started it.
ConnectorQuibTransportError abandoned() {
    return ConnectorQuibTransportError(PinnedHttpsError{PinnedHttpsError::Code::cancelled, "model gone"});
}

PinnedHttpsOptions sessionOptions() {
    PinnedHttpsOptions options;
    options.connectTimeout = std::chrono::seconds(5);
    options.idleTimeout = std::chrono::seconds(5);
    options.totalTimeout = std::chrono::seconds(60);
    return options;
}

}  // namespace

// Returns an object or throws: a file refusal goes through throwFileCheck, and valid JSON of
// another kind, such as an array, counts as corrupt. Callers can therefore look up keys without
// testing the type again.
ConnectorQuibModel::Json ConnectorQuibModel::readPrivateJson(const std::string& relativePath,
                                                             std::size_t maximum) const {
    auto bytes = readPrivateFile(m_directory + "/" + relativePath, maximum);
    if (!bytes) throwFileCheck(bytes.error(), "private JSON file");
    Json value = json::parse(*bytes);
    if (!value.is_object()) throw corrupt("private JSON file: not an object");
    return value;
}

// Reads and checks the access file, then opens a new pinned session if the boot id differs from
// the current one. The new access data is stored only after the certificate was read and the
// session built. If the certificate is refused, the old boot id stays in place, so the next call
// sees the difference again and retries.
void ConnectorQuibModel::configure() {
    Json file = readPrivateJson(kAccessFile, kMaxAccessBytes);
    const auto protocol = textOf(file, "protocol");
    const auto token = textOf(file, "token");
    const auto hostDeviceId = textOf(file, "hostDeviceId");
    if (!protocol || *protocol != kProtocol) throw corrupt("access file: protocol");
    // The two bounds together demand exactly 43 characters: 42 fails the first test, 44 the
    // second.
    if (!token || !ledgerjson::hasAtLeastCharacters(*token, 43) || !ledgerjson::hasAtMostCharacters(*token, 43))
        throw corrupt("access file: token");
    if (!hostDeviceId || !hostDeviceId->starts_with("hd_")) throw corrupt("access file: host device id");

    // Without a session the first valid file opens one, with or without a boot id.
    if (m_session && textOf(file, "bootId") == accessText("bootId")) return;

    qCInfo(lcCompanion) << "new runtime run: re-pinning the companion session";
    hide();
    m_registered = false;
    m_supportsMemoryDelta = false;

    FileCheck refusal = FileCheck::unopenable;
    auto der = QuibLocalTLSPin::readCertificateFile(m_directory + "/" + kCertificateFile, &refusal);
    if (!der) {
        qCWarning(lcCompanion) << "runtime certificate refused:"
                               << (der.error() == CertificateFileError::corrupt ? "not decodable" : describe(refusal));
        // A certificate that was read but can't be decoded has its own error; for the others, the
        // reason is in refusal, which throwFileCheck maps.
        if (der.error() == CertificateFileError::corrupt) throw corrupt("certificate file");
        throwFileCheck(refusal, "certificate file");
    }
    auto session = std::make_shared<PinnedHttpsSession>(QuibLocalTLSPin(*der), sessionOptions());
    // The replacement exists before the old session is invalidated. An exchange still under way
    // holds its own shared pointer to the old session, so dropping it here doesn't destroy the
    // object under that exchange.
    if (m_session) m_session->invalidate();
    m_session = std::move(session);
    m_access = std::move(file);
    // Runs after the access data is replaced, because the pending envelope is checked against the
    // host device id.
    reloadPending();
    // Set to the present moment, so that a wait left from the previous run doesn't delay the first
    // receipt attempt of this one.
    m_nextReceiptAttempt = m_clock->monotonic();
}

// Rebuilds the pending operation from its file. A missing file or an empty object leaves nothing
// pending; an envelope that can be polled is adopted; anything else is moved aside. The fields are
// cleared first, so every other way out leaves no operation held.
void ConnectorQuibModel::reloadPending() {
    // An operation held since before the runtime restarted keeps the run it was sent to.
    const std::optional<Json> held = std::move(m_pending);
    const std::optional<std::string> sentTo = std::move(m_pendingSentTo);
    // Moving from an engaged optional leaves it engaged with a moved-from value, so both need an
    // explicit reset.
    m_pending.reset();
    m_pendingSentTo.reset();
    try {
        Json envelope = readPrivateJson(kPendingFile, kMaxPendingBytes);
        if (envelope.empty()) return;
        if (ConnectorQuibPendingReceipt::isPollable(envelope, accessText("hostDeviceId").value_or(""))) {
            // Only an envelope equal to the one held before keeps its run; a different one starts
            // with no record of where it was sent.
            if (held == envelope) m_pendingSentTo = sentTo;
            m_pending = std::move(envelope);
            return;
        }
        qCWarning(lcCompanion) << "pending operation can never be sent or polled; setting it aside";
    } catch (const std::system_error& error) {
        // This handler must precede the std::exception one, since std::system_error derives from
        // it. An EIO from throwFileCheck doesn't match here and goes on to the set-aside step.
        if (error.code() == std::errc::no_such_file_or_directory) return;
        qCWarning(lcCompanion) << "pending file unreadable; setting it aside";
    } catch (const std::exception&) {
        qCWarning(lcCompanion) << "pending file refused; setting it aside";
    }
    // Left in place it would hold the one operation slot for good.
    try {
        ConnectorQuibPendingReceipt::setAside(pendingPath(), m_clock->wallMs());
    } catch (const std::exception& error) {
        qCWarning(lcCompanion) << "setting the pending file aside failed:" << error.what();
    }
}

// Performs one exchange: reads the listener status, builds the target, sends it through the pinned
// session and checks the reply. The parameters are taken by value because the coroutine outlives
// the call that started it. After each co_await the model may be gone or re-pinned, so self is
// tested before any member is touched, and the boot id is compared again.
QCoro::Task<QuibResponse> ConnectorQuibModel::request(std::string path, std::optional<Json> body, bool receiptOnly) {
    QPointer<ConnectorQuibModel> self(this);
    // These copies fix the identity the exchange began with; later checks compare against them and
    // not against whatever configure has stored since.
    const auto hostDeviceId = accessText("hostDeviceId");
    const auto hostKey = accessText("hostKeySha256");
    const auto bootId = accessText("bootId");

    // Named tasks: temporaries inside a co_await expression are not safe with g++ 12.
    auto readStatus = inBackground(
        [directory = m_directory] { return ConnectorStatusFile::read(directory, std::chrono::system_clock::now()); });
    auto statusOutcome = co_await readStatus;
    if (!self) throw abandoned();
    const ConnectorDesktopStatus status = statusOutcome.take();
    if (!status.listenerRunning) throw corrupt("status: listener not running");
    if (status.hostDeviceId != hostDeviceId || status.hostKeySha256 != hostKey) throw corrupt("status: host identity");
    // If configure ran during the status read, m_session and the token now belong to another run
    // than the copies above.
    if (accessText("bootId") != bootId) throw corrupt("runtime restarted during the request");

    const auto token = accessText("token");
    if (!m_session || !token) throw ConnectorQuibFileError(Code::readUnknown, "no session");
    // The range check keeps the later cast to uint16_t exact; without it, 70000 would silently
    // become port 4464.
    if (!status.listenPort || *status.listenPort < 1 || *status.listenPort > 65535)
        throw ConnectorQuibFileError(Code::readUnknown, "listen port");
    std::string target = "/api/v1/quib/" + path;
    if (!PinnedHttpsSession::isValidTarget(target)) throw ConnectorQuibFileError(Code::readUnknown, "address");

    // The residence state the reply's compact ledger is resolved against.
    const std::optional<QuibResidenceLedger> previous = m_residence;
    const std::optional<QuibResidenceLedger::Verified> verifiedPrevious = m_residenceValue;
    if (verifiedPrevious) {
        // A path without a query gets "?residenceHeight=12&residenceHash=..."; one that already
        // contains "?" is extended with "&" instead.
        target += target.find('?') == std::string::npos ? "?" : "&";
        target +=
            "residenceHeight=" + std::to_string(verifiedPrevious->height) + "&residenceHash=" + verifiedPrevious->hash;
        if (m_supportsMemoryDelta) target += "&memoryDelta=1";
    }

    PinnedHttpsRequest exchange{static_cast<uint16_t>(*status.listenPort), std::move(target), std::nullopt, *token,
                                std::nullopt};
    if (body) exchange.jsonBody = json::dump(*body);
    // The closure owns the session pointer and the request and never refers to the model, which
    // may be destroyed before the send ends.
    auto send = inBackground([session = m_session, exchange = std::move(exchange)] { return session->send(exchange); });
    auto replyOutcome = co_await send;
    if (!self) throw abandoned();
    auto sent = replyOutcome.take();
    if (!sent) {
        qCInfo(lcCompanion) << "companion exchange failed:" << describe(sent.error().code);
        throw ConnectorQuibTransportError(sent.error());
    }
    const PinnedHttpsReply& reply = *sent;

    QuibResponse response;
    response.fields = checkQuibReply(reply.status, reply.body, receiptOnly, {hostDeviceId, hostKey});
    // A re-pin during the send has already reset m_supportsMemoryDelta; without this test, a reply
    // from the old run could set it again below.
    if (accessText("bootId") != bootId) throw corrupt("runtime restarted during the request");
    // Receipt replies stop here and leave the memory delta flag as the last full reply set it.
    if (receiptOnly) co_return response;

    // Only a residence carrying "memoriesDelta" is resolved here; the base may be absent, in which
    // case a null pointer is passed for it.
    if (auto residence = response.fields.find("residence");
        residence != response.fields.end() && residence->is_object() && residence->contains("memoriesDelta")) {
        const QuibResidenceLedger compact = QuibResidenceLedger::fromJson(*residence);
        response.resolvedResidence =
            compact.resolved(previous ? &*previous : nullptr, verifiedPrevious ? &*verifiedPrevious : nullptr);
    }
    auto supported = response.fields.find("memoryBytesDeltaSupported");
    // A missing or non-boolean field reads as false, so one full reply without it stops the next
    // request from asking for a memory delta.
    m_supportsMemoryDelta = supported != response.fields.end() && supported->is_boolean() && supported->get<bool>();
    co_return response;
}

}  // namespace vessik
