// The residence step: with a verified ledger, where the companion lives decides what this
// desktop asks for, hands over or shows; and the two user actions that post operations.
#include <QPointer>
#include <QSysInfo>

#include "common/JsonMember.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ledger/QuibLedgerError.h"
#include "companion/ledger/QuibResidenceOffer.h"
#include "companion/ledger/QuibResidenceReady.h"

namespace vessik {

namespace {

constexpr const char* kOfferAnsweredStatus = "已确认接收 QUIB，等待原驻留端完成交接。";
constexpr const char* kTransferringStatus = "正在转移 QUIB，等待接收端确认；生命账本已暂停写入。";
constexpr const char* kEggReturnsStatus = "蛋会回到最初的手机，正在等待原出生端接收。";

// A list of signed records in a reply: anything but an array of objects counts as empty.
std::vector<json::Json> records(const json::Json* list) {
    if (!list || !list->is_array()) return {};
    for (const auto& element : *list) {
        // One element of the wrong type voids the whole list: two objects and a string give an
        // empty result, not two records.
        if (!element.is_object()) return {};
    }
    return std::vector<json::Json>(list->begin(), list->end());
}

// Folds missing, null and wrongly typed members into a null pointer, so that callers can test and
// bind in one condition.
const json::Json* objectOrNull(const json::Json* value) { return value && value->is_object() ? value : nullptr; }

bool receiptAccepted(const QuibResponse& reply) {
    const json::Json* state = json::member(reply["receipt"], "state");
    return state && state->is_string() && state->get<std::string>() == "accepted";
}

// A ready of the list, checked for this companion and head; none when any check fails.
std::optional<QuibResidenceReady> readReady(const json::Json& element, const std::string& quibID,
                                            const std::string& hash) {
    // Decoding happens inside the try block, so a malformed record is skipped like one that fails
    // its checks and the others in the list still count.
    try {
        return QuibResidenceReady::read(QuibLedgerBlob::fromJson(element), quibID, hash);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string endpointName() {
    return ConnectorQuibModel::desktopEndpointName(QSysInfo::machineHostName().toStdString());
}

}  // namespace

// Works by who holds the companion. When another endpoint does, this one asks to be a candidate
// and accepts offers made to it. When this one does, an open offer is finished first, then an egg
// is sent home, and only otherwise is the lease renewed or acquired.
QCoro::Task<> ConnectorQuibModel::refreshResidence(const QuibResponse& state, int64_t generation) {
    QPointer<ConnectorQuibModel> self(this);
    if (!m_residenceValue || !m_quibID) throw QuibLedgerError::invalid("residence step without a verified residence");
    if (!m_foreground || !m_activeWindow || m_generation != generation) {
        hide();
        co_return;
    }
    const std::string local = localResidenceEndpoint();
    const std::string quibID = *m_quibID;
    // Copied, so that every check in this step uses the same ledger head even if the member
    // changes during a wait.
    const QuibResidenceLedger::Verified verified = *m_residenceValue;
    const bool hatched = verified.stage == "quib";

    if (verified.holder.id != local) {
        setCanWake(hatched);
        hide();
        // The registration is forgotten while the companion is away, so this endpoint registers
        // anew when it comes back.
        m_registered = false;
        setStatus(kAwayStatus);
        if (!hatched) {
            setCanWake(false);
            m_wantsWake = false;  // an egg is never asked back
            co_return;
        }
        // Sent on every poll, also without a wish. With "requested" false, this desktop is only a
        // candidate for the holder's random choice.
        Json ask = {{"name", endpointName()}, {"requested", m_wantsWake}};
        // Ties the wish to one epoch; a holder running renewResidence no longer treats it as a
        // request once its ledger has another epoch.
        if (m_wantsWake && m_wakeEpoch) ask["requestEpoch"] = *m_wakeEpoch;
        auto asking = request("ready", ask);
        const QuibResponse answered = co_await asking;
        if (!self || !m_rendererAvailable) co_return;
        for (const Json& element : records(answered["residenceOffers"])) {
            const QuibLedgerBlob blob = QuibLedgerBlob::fromJson(element);  // not a signed record: the step fails
            try {
                // The offer is read against this companion, the current head and the current
                // holder, then must name this endpoint as its target. Offers for others are passed
                // over.
                const auto offer = QuibResidenceOffer::read(blob, quibID, verified.hash, verified.holder);
                if (offer.target.id != local) continue;
            } catch (const std::exception&) {
                continue;
            }
            auto accepting = request("ready", Json{{"offer", element}});
            co_await accepting;
            if (!self || !m_rendererAvailable) co_return;
            setStatus(kOfferAnsweredStatus);
        }
        // The wish to wake stays set, so later polls repeat it until the companion lives here.
        co_return;
    }

    // A hatched companion can be woken here. An egg can only while it does not have to return to
    // its birthplace.
    setCanWake(hatched || !verified.requiresBirthReturn());
    if (!m_registered) {
        if (m_pending) {
            hide();
            setStatus(kPendingStatus);
            co_return;
        }
        auto registering = operation("endpoint", Json{{"kind", "connector"}, {"name", endpointName()}});
        const QuibResponse registration = co_await registering;
        if (!self || !m_rendererAvailable) co_return;
        // A registration answered for an endpoint this model has since replaced registers nothing.
        if (m_generation != generation) co_return;
        if (!receiptAccepted(registration)) {
            hide();
            co_return;
        }
        m_registered = true;
    }

    // An open offer means that a handover is under way. The companion is hidden and marked as
    // transferring before anything is sent, so it is not shown here while the other side may take
    // over.
    if (const Json* offer = objectOrNull(state["residencePendingOffer"])) {
        hide();
        setTransferring(true);
        setStatus(kTransferringStatus);
        if (m_pending) co_return;
        const Json pendingOffer = *offer;
        auto offering = request("offer", Json{{"offer", pendingOffer}});
        const QuibResponse offered = co_await offering;
        if (!self || !m_rendererAvailable) co_return;
        // Hashes the same offer that was just sent. An acceptance must name this hash, so one
        // given for an earlier offer cannot complete this handover.
        const std::string offerHash = QuibLedgerBlob::fromJson(pendingOffer).hash();
        for (const Json& element : records(offered["residenceAccepts"])) {
            const QuibLedgerBlob blob = QuibLedgerBlob::fromJson(element);
            std::optional<QuibResidenceReady> accept;
            try {
                accept = QuibResidenceReady::read(blob, quibID, verified.hash);
            } catch (const std::exception&) {
                continue;
            }
            if (!accept->offerHash || *accept->offerHash != offerHash) continue;
            // "hidden" is true because hide() ran at the start of this branch; keep that order.
            // The first matching acceptance ends the search.
            auto handing =
                operation("residenceHandoff", Json{{"offer", pendingOffer}, {"proof", element}, {"hidden", true}});
            const QuibResponse handed = co_await handing;
            if (!self || !m_rendererAvailable) co_return;
            verifyLife(handed);
            qCInfo(lcCompanion) << "companion handed over";
            if (m_residenceValue) setStatus(kAwayStatus);
            armRandomTransfer();
            co_return;
        }
        co_return;
    }
    // With no open offer left the transfer is over, whether it was completed or cancelled.
    setTransferring(false);
    // The companion already lives here, so the wish to fetch it is fulfilled.
    m_wantsWake = false;

    // An egg that must go home is neither shown nor woken here. It waits hidden until a target
    // that the ledger allows asks for it.
    if (verified.requiresBirthReturn()) {
        hide();
        setCanWake(false);
        setStatus(kEggReturnsStatus);
        for (const Json& element : records(state["residenceRequests"])) {
            const auto ready = readReady(element, quibID, verified.hash);
            // A pending operation skips every element, so no second handover is begun before the
            // first is settled.
            if (!ready || !verified.allowsTransfer(ready->target) || m_pending) continue;
            auto beginning = operation("residenceBegin", Json{{"proof", element}, {"hidden", true}});
            const QuibResponse begun = co_await beginning;
            if (!self || !m_rendererAvailable) co_return;
            verifyLife(begun);
            qCInfo(lcCompanion) << "egg on its way home";
            co_return;
        }
        co_return;
    }

    // The lease road: this endpoint's presence, asked again.
    auto asking = request("state?endpointId=" + m_endpoint, std::nullopt);
    const QuibResponse presence = co_await asking;
    if (!self || !m_rendererAvailable) co_return;
    const Json* presenceObject = objectOrNull(presence["presence"]);
    if (const Json* lease = objectOrNull(json::member(presenceObject, "lease"))) {
        Json body = *lease;
        body.erase("validForMs");
        body["quibId"] = quibID;
        // Passed on to renewResidence, so that the lease counts from sending and not from the
        // reply.
        const Instant sent = m_clock->monotonic();
        auto renewing = request("renew", body);
        const QuibResponse renewed = co_await renewing;
        if (!self || !m_rendererAvailable) co_return;
        auto judging = renewResidence(renewed, sent, generation);
        co_await judging;
        co_return;
    }
    if (m_pending) {
        hide();
        setStatus(kPendingStatus);
        co_return;
    }
    hide();
    const Json* epoch = json::member(presenceObject, "epoch");
    // Unlike the lease road, this needs no wish from the user: the ledger already places the
    // companion on this desktop.
    auto acquiring = operation("acquire", Json{{"expectedEpoch", epoch && !epoch->is_null() ? *epoch : Json(0)}});
    co_await acquiring;
}

QCoro::Task<> ConnectorQuibModel::renewResidence(const QuibResponse& renewed, Instant sent, int64_t generation) {
    QPointer<ConnectorQuibModel> self(this);
    const std::string local = localResidenceEndpoint();
    // The reply's ledger is worked in first, and the holder is tested again after it, because this
    // very reply may show that the companion has moved.
    verifyLife(renewed);
    if (m_generation != generation || !m_foreground || !m_residenceValue || m_residenceValue->holder.id != local) {
        hide();
        co_return;
    }
    const QuibResidenceLedger::Verified verified = *m_residenceValue;
    if (m_isTransferring) {
        hide();
        co_return;
    }
    const Json* lease = objectOrNull(json::member(renewed["presence"], "lease"));
    const Json* mustHide = json::member(renewed["presence"], "mustHide");
    const Json* valid = json::member(lease, "validForMs");
    std::optional<int64_t> validity;
    if (valid && valid->is_number_integer()) {
        // A value stored as unsigned is compared as unsigned, so a huge number fails the upper
        // bound and is not read as negative.
        const bool inRange =
            valid->is_number_unsigned()
                ? valid->get<uint64_t>() >= 1 && valid->get<uint64_t>() <= uint64_t(kMaxLeaseValidityMs)
                : valid->get<int64_t>() >= 1 && valid->get<int64_t>() <= kMaxLeaseValidityMs;
        if (inRange) validity = valid->get<int64_t>();
    }
    // Showing needs a lease, a validity in range and an explicit false for mustHide; anything
    // missing hides the companion.
    if (!lease || !validity || !mustHide || !mustHide->is_boolean() || mustHide->get<bool>()) {
        hide();
        co_return;
    }
    setLease(*lease, sent + std::chrono::milliseconds(*validity));
    setStatus(kHereStatus);

    std::vector<std::pair<Json, QuibResidenceReady>> candidates;
    // Candidates are checked against the head as it stands after this reply. The holder itself and
    // devices that the ledger does not allow are left out.
    for (const Json& element : records(renewed["residenceRequests"])) {
        auto ready = readReady(element, *m_quibID, verified.hash);
        if (!ready || ready->target.id == verified.holder.id || !verified.allowsReady(*ready)) continue;
        candidates.emplace_back(element, std::move(*ready));
    }
    const std::pair<Json, QuibResidenceReady>* chosen = nullptr;
    for (const auto& candidate : candidates) {
        const auto& ready = candidate.second;
        // The first real request wins, in list order, if it names no epoch or the current one. At
        // epoch 7 a request made for epoch 6 gets no priority but stays in the list for the random
        // choice.
        if (ready.requested && (!ready.requestEpoch || *ready.requestEpoch == verified.epoch)) {
            chosen = &candidate;
            break;
        }
    }
    if (!chosen) {
        // Without a request the companion leaves only when its random-transfer time has come by
        // the wall clock, and only if there is a candidate.
        if (candidates.empty() || m_clock->wall() < m_nextRandomTransfer) co_return;
        // Both bounds of the draw are included, so three candidates give 0 to 2. The test for an
        // empty list above keeps the upper bound from being -1.
        const auto last = static_cast<int64_t>(candidates.size()) - 1;
        chosen = &candidates[static_cast<std::size_t>(m_random->uniform(0, last))];
    }
    if (m_pending) co_return;
    // Hidden before the operation is posted, because its data states "hidden" as true.
    hide();
    qCInfo(lcCompanion) << "companion leaving for a device that asked for it"
                        << (chosen->second.requested ? "(requested)" : "(random)");
    auto beginning = operation("residenceBegin", Json{{"proof", chosen->first}, {"hidden", true}});
    const QuibResponse begun = co_await beginning;
    if (!self || !m_rendererAvailable) co_return;
    verifyLife(begun);
}

// Takes its arguments by value, as it runs on after the calling function has returned. A failed
// operation does not escape from here; a refresh follows either way and is dropped if a poll is
// already running.
QCoro::Task<> ConnectorQuibModel::operateThenRefresh(std::string kind, Json data) {
    QPointer<ConnectorQuibModel> self(this);
    try {
        auto operating = operation(std::move(kind), std::move(data));
        co_await operating;
    } catch (const std::exception&) {
        // The next poll shows the outcome either way.
        qCInfo(lcCompanion) << "user operation not confirmed";
    }
    if (!self || !m_rendererAvailable) co_return;
    auto refreshing = refresh();
    co_await refreshing;
}

void ConnectorQuibModel::care(std::string kind) {
    if (!m_lease || !m_deadline) return;
    // The deadline itself is already too late: an action is accepted only strictly before it, even
    // if the next poll has not yet hidden the companion.
    if (!(m_clock->monotonic() < *m_deadline)) return;
    if (m_pending || m_isTransferring) return;
    // The task is dropped on purpose and runs on by itself; it checks for the model after its
    // wait.
    static_cast<void>(operateThenRefresh("life", Json{{"event", {{"kind", std::move(kind)}}}}));
}

void ConnectorQuibModel::cancelTransfer() {
    // The transferring mark is not cleared here. It goes when a later poll finds no open offer, so
    // a cancellation that fails leaves the transfer shown as it is.
    if (!m_isTransferring || m_pending) return;
    static_cast<void>(operateThenRefresh("residenceCancel", Json::object()));
}

}  // namespace vessik
