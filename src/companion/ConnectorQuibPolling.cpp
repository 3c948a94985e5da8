// The polling loop and one poll: what this desktop may show, decided afresh every 2 seconds.
#include <coroutine>
#include <memory>

#include <QPointer>
#include <QSysInfo>
#include <QTimer>

#include "common/JsonMember.h"
#include "companion/CompanionLog.h"
#include "companion/ConnectorQuibError.h"
#include "companion/ConnectorQuibModel.h"
#include "companion/ConnectorQuibReplica.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

namespace {

// Also shown on the lease road when this desktop is the authority but lacks the foreground or an
// active window, or when the generation moved on.
constexpr const char* kAuthorityElsewhereStatus = "同一 QUIB 的生命副本已保留；显示权由仲裁端授予。";
constexpr const char* kMustHideStatus = "QUIB 正在前往其他设备。";
constexpr const char* kAcquiringStatus = "正在接回你的 QUIB…";
constexpr const char* kElsewhereStatus = "QUIB 正在其他位置，点击接回。";

// A missing member and one of another type both give no value, so comparing the result with an
// expected text simply fails and a malformed reply needs no handling of its own.
std::optional<std::string> optionalText(const json::Json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Missing, null and non-boolean values count as false. A caller that needs an explicit false has
// to test the member itself, as the renewal check in leaseRoad does.
bool isTrue(const json::Json* value) { return value && value->is_boolean() && value->get<bool>(); }

// A lease validity in milliseconds, when the value is an integer from 1 to 10,000.
std::optional<int64_t> leaseValidity(const json::Json* lease) {
    const json::Json* valid = json::member(lease, "validForMs");
    if (!valid || !valid->is_number_integer()) return std::nullopt;
    // The JSON library keeps non-negative parsed integers as unsigned. The range is tested on the
    // unsigned value before the cast, so a number beyond the int64_t range cannot turn negative:
    // 10000 is returned, 10001 gives nothing.
    if (valid->is_number_unsigned()) {
        const auto ms = valid->get<uint64_t>();
        if (ms < 1 || ms > static_cast<uint64_t>(ConnectorQuibModel::kMaxLeaseValidityMs)) return std::nullopt;
        return static_cast<int64_t>(ms);
    }
    const auto ms = valid->get<int64_t>();
    // Negative numbers arrive here, and -5 fails the lower bound.
    if (ms < 1 || ms > ConnectorQuibModel::kMaxLeaseValidityMs) return std::nullopt;
    return ms;
}

// A failure named for the log: which check or which kind, never record contents.
std::string describeFailure(std::exception_ptr failure) {
    // An exception_ptr can only be examined by throwing it again. The first matching handler wins,
    // so the specific kinds must stay above std::exception, which would also take the replica
    // failure and system_error.
    try {
        std::rethrow_exception(failure);
    } catch (const ConnectorQuibFileError& error) {
        return std::string("file check: ") + error.check();
    } catch (const ConnectorQuibTransportError& error) {
        return std::string("transport: ") + error.what();
    } catch (const ConnectorQuibReceiptFailure&) {
        return "no recoverable receipt";
    } catch (const ConnectorQuibReplica::Failure& error) {
        return std::string("replica: ") + error.what();
    } catch (const QuibLedgerError& error) {
        return std::string(error.what()) + " (" + error.rule() + ")";
    } catch (const std::system_error& error) {
        return "file: " + error.code().message();
    } catch (const json::JsonError&) {
        return "undecodable JSON";
    } catch (const std::exception&) {
        return "other failure";
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

namespace {

// A timer wait that also ends when its owner goes. The timer lives in the awaiting frame, so the
// frame is freed whichever way the wait ends.
class OwnedWait {
public:
    // The timer belongs to the thread that builds this object, so the wait has to be built and
    // awaited on a thread that runs an event loop. The owner must still be alive when the wait
    // begins.
    OwnedWait(std::chrono::milliseconds duration, const QObject& owner)
        : m_duration(duration), m_owner(&owner), m_timer(std::make_unique<QTimer>()) {}
    // Even a zero duration suspends and comes back through the event loop, so a loop built on this
    // wait cannot starve other events.
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiting) {
        QTimer* timer = m_timer.get();
        timer->setSingleShot(true);
        // Both connections use the timer as their context object. When the awaiting frame goes on
        // and destroys this object, the timer takes both connections with it, so the coroutine is
        // not resumed a second time.
        QObject::connect(timer, &QTimer::timeout, timer, [waiting] { waiting.resume(); });
        // QObject emits destroyed after its QPointers have been cleared. A coroutine resumed from
        // here therefore sees a null pointer and can leave without touching the owner.
        QObject::connect(m_owner, &QObject::destroyed, timer, [timer, waiting] {
            timer->stop();
            waiting.resume();
        });
        timer->start(m_duration);
    }
    void await_resume() const noexcept {}

private:
    std::chrono::milliseconds m_duration;
    const QObject* m_owner;
    std::unique_ptr<QTimer> m_timer;
};

}  // namespace

// The awaited object is a temporary in this coroutine's frame and lives until the wait has ended.
// The clock itself is not used after the suspension.
QCoro::Task<> ConnectorQuibClock::sleep(std::chrono::milliseconds duration, const QObject& owner) const {
    co_await OwnedWait(duration, owner);
}

// Both registration steps and the "ready" request use this name, so the desktop appears the same
// on either road. An empty host name gives "桌面 · Connector".
std::string ConnectorQuibModel::desktopEndpointName(const std::string& hostName) {
    return "桌面 · " + (hostName.empty() ? std::string("Connector") : hostName);
}

void ConnectorQuibModel::start() {
    // A second call does nothing, so there is one loop for each model.
    if (m_started) return;
    m_started = true;
    // Holds the model weakly; nothing cancels the loop while the model lives, and its wait ends
    // when the model goes.
    [](QPointer<ConnectorQuibModel> self, std::shared_ptr<const ConnectorQuibClock> clock) -> QCoro::Task<> {
        // The pointer and the clock are parameters and not captures: parameters are copied into
        // the coroutine frame, while the lambda object is gone once the call returns.
        while (self) {
            // The first poll runs without a wait before it. The pause starts only after a poll has
            // ended, so a poll that takes 3 seconds is followed by the full interval and the loop
            // never overlaps itself.
            auto polling = self->refresh();
            co_await polling;
            // The model may have been destroyed during the poll, and the next line dereferences
            // the pointer.
            if (!self) co_return;
            auto sleeping = clock->sleep(kPollInterval, *self);
            co_await sleeping;
        }
    }(QPointer<ConnectorQuibModel>(this), m_clock);
}

QCoro::Task<> ConnectorQuibModel::refresh() {
    if (m_busy) co_return;  // dropped, not queued
    // No lock is needed, since everything here runs on one thread and nothing suspends between the
    // test and this line. Every path on which the model survives must reach the reset at the end,
    // or polling would stop for good.
    m_busy = true;
    // Steps that have waited compare this number with the current one to learn that the situation
    // they started in is over.
    const int64_t generation = m_generation;
    QPointer<ConnectorQuibModel> self(this);
    std::exception_ptr failure;
    // The failure is only stored here, because the model may be gone by now and handling it
    // touches members.
    try {
        auto polling = poll(generation);
        co_await polling;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        // Without a renderer the poll was given up, and the renderer's text stays.
        if (m_rendererAvailable) failPoll(failure);
    } else if (!m_lastPollFailure.empty()) {
        // Any poll that ends without throwing clears the remembered failure, even one that stopped
        // early, so the same failure is logged again if it returns.
        qCInfo(lcCompanion) << "companion poll succeeded again";
        m_lastPollFailure.clear();
    }
    m_busy = false;
}

void ConnectorQuibModel::failPoll(std::exception_ptr failure) {
    const std::string described = describeFailure(failure);
    // Polls repeat every few seconds. Logging only a changed description gives a lasting failure
    // one log line and not one for each poll.
    if (described != m_lastPollFailure) {
        qCWarning(lcCompanion) << "companion poll failed:" << described.c_str();
        m_lastPollFailure = described;
    }
    const char* text = kUnconfirmedStatus;
    try {
        // Thrown a second time only to pick the text: replica failures have their own two, and
        // everything else keeps the unconfirmed status set above.
        std::rethrow_exception(failure);
    } catch (const ConnectorQuibReplica::Failure& replica) {
        text = replica.code() == ConnectorQuibReplica::Failure::Code::oversized ? kReplicaOversizedStatus
                                                                                : kReplicaRefusedStatus;
    } catch (...) {}
    // A failed poll hides the companion even if an earlier lease has time left, as the right to
    // show it could not be confirmed.
    hide();
    setGuide(false);
    setStatus(text);
}

// One pass: seed the ledger if none is held, ask for the state, settle whether a companion exists,
// check its ledger, then take the residence road or the lease road. After each wait the model and
// the renderer are tested again, since either may have gone meanwhile. Errors are thrown to
// refresh, which hides the companion.
QCoro::Task<> ConnectorQuibModel::poll(int64_t generation) {
    QPointer<ConnectorQuibModel> self(this);
    if (!m_rendererAvailable) co_return;
    configure();

    if (!m_residence) {
        auto seeding = seedFromReplica(generation);
        // False also means that the model is gone, so the result is tested before any member is
        // touched.
        if (!co_await seeding) co_return;
        if (!self || !m_rendererAvailable) co_return;
    }

    auto asking = request("state?endpointId=" + m_endpoint, std::nullopt);
    const QuibResponse state = co_await asking;
    if (!self || !m_rendererAvailable) co_return;

    if (optionalText(state["identityState"]) == std::optional<std::string>("none")) {
        // Once an identity is known, a reply without one is not taken as a fresh start. It fails
        // the poll, so the user sees a failure status and not the first-time guide.
        if (m_quibID || m_identityPayload)
            throw ConnectorQuibFileError(ConnectorQuibFileError::Code::readCorruptFile, "companion vanished");
        if (m_generation != generation) co_return;
        // Hides only on entering the guide; later polls with the same answer leave the page as it
        // is.
        if (!m_guide) hide();
        setGuide(true);
        setCanWake(false);
        setStatus(kGuideStatus);
        co_return;
    }
    if (m_guide) {
        setGuide(false);
        hide();
    }
    verifyLife(state);
    // Publishing the companion builds its view, which may find that nothing can draw it.
    if (!m_rendererAvailable) co_return;
    // Comes before both roads, which post no new operation while m_pending is set.
    recoverPendingReceipt();

    // Read after verifyLife, so the road follows the ledger as it stands once this reply has been
    // worked in.
    if (m_residence) {
        auto residing = refreshResidence(state, generation);
        co_await residing;
        co_return;
    }
    auto leasing = leaseRoad(state, generation);
    co_await leasing;
}

// Takes the identity and ledger of the runtime's replica file while no ledger is held. False when
// the poll must end here: the window, foreground, endpoint or runtime run changed meanwhile.
QCoro::Task<bool> ConnectorQuibModel::seedFromReplica(int64_t generation) {
    QPointer<ConnectorQuibModel> self(this);
    const auto hostID = accessText("hostDeviceId");
    const auto hostKey = accessText("hostKeySha256");
    // Without the host's identity the replica cannot be checked. The poll still goes on and may
    // use the lease road.
    if (!hostID || !hostKey) co_return true;
    // Copied before the file is read, so that the two comparisons below can tell whether the
    // runtime changed during the read.
    const auto bootId = accessText("bootId");
    auto loading = ConnectorQuibReplica::load(m_directory, *hostID, *hostKey);
    std::optional<ConnectorQuibReplica::Snapshot> snapshot = co_await loading;
    if (!self) co_return false;
    if (m_generation != generation || accessText("bootId") != bootId) co_return false;
    // The runtime may have restarted while the file was read: its access file says so first.
    std::optional<std::string> bootOnDisk;
    try {
        const Json file = readPrivateJson(kAccessFile, kMaxAccessBytes);
        if (auto it = file.find("bootId"); it != file.end() && it->is_string()) bootOnDisk = it->get<std::string>();
    } catch (const std::exception&) {
        // An access file that cannot be read now ends this poll quietly, without a failure status;
        // the next poll tries again.
        co_return false;
    }
    if (bootOnDisk != bootId) co_return false;
    // No replica is not an error: the poll continues without a ledger.
    if (!snapshot) co_return true;
    // The identity is fixed once known. A replica that names another one fails the poll and
    // replaces nothing.
    if (m_identityPayload && *m_identityPayload != snapshot->identityPayload)
        throw QuibLedgerError::invalid("replica names another identity");
    // All checks are behind and nothing suspends between the two setters, so identity and ledger
    // change together.
    setIdentityPayload(std::move(snapshot->identityPayload));
    setResidence(std::move(snapshot->ledger), std::move(snapshot->verified));
    qCInfo(lcCompanion) << "companion ledger taken from the replica";
    co_return true;
}

// Without a residence ledger the runtime's presence lease alone gives this desktop its display right.
QCoro::Task<> ConnectorQuibModel::leaseRoad(const QuibResponse& state, int64_t generation) {
    QPointer<ConnectorQuibModel> self(this);
    setCanWake(optionalText(state["role"]) == std::optional<std::string>("authority"));
    if (!m_canWake || !m_foreground || !m_activeWindow || m_generation != generation) {
        hide();
        setStatus(kAuthorityElsewhereStatus);
        co_return;
    }

    Json presence;  // null when the reply in use has no presence object
    // The state reply was asked for before this registration, so the presence is taken from the
    // registration's own reply. Once registered, later polls use the state reply.
    if (!m_registered) {
        if (m_pending) {
            hide();
            setStatus(kPendingStatus);
            co_return;
        }
        auto registering = operation(
            "endpoint",
            Json{{"kind", "connector"}, {"name", desktopEndpointName(QSysInfo::machineHostName().toStdString())}});
        const QuibResponse registration = co_await registering;
        if (!self || !m_rendererAvailable) co_return;
        // A registration answered for an endpoint this model has since replaced registers nothing.
        if (m_generation != generation) co_return;
        // Anything but an accepted receipt leaves m_registered false, and the next poll registers
        // again.
        if (optionalText(json::member(registration["receipt"], "state")) != std::optional<std::string>("accepted")) {
            hide();
            co_return;
        }
        m_registered = true;
        if (const Json* p = registration["presence"]; p && p->is_object()) presence = *p;
    } else if (const Json* p = state["presence"]; p && p->is_object()) {
        presence = *p;
    }
    const Json* held = presence.is_object() ? &presence : nullptr;

    // Tested before the lease, so an order to hide wins even when the reply still carries a lease,
    // and that lease is not renewed.
    if (isTrue(json::member(held, "mustHide"))) {
        hideAndRelease();
        setStatus(kMustHideStatus);
        co_return;
    }

    if (const Json* lease = json::member(held, "lease"); lease && lease->is_object()) {
        // The renewal sends back the lease as received, without its validity. Its quibId is
        // replaced by the identity held here, or dropped when none is known.
        Json body = *lease;
        body.erase("validForMs");
        if (m_quibID) body["quibId"] = *m_quibID;
        else body.erase("quibId");
        // Taken before sending, so the time on the way counts against the lease. Sent at 1000 ms
        // with a validity of 5000, it ends at 6000, and a reply at 1200 leaves 4800 ms.
        const Instant sent = m_clock->monotonic();
        auto renewing = request("renew", body);
        const QuibResponse renewed = co_await renewing;
        if (!self || !m_rendererAvailable) co_return;
        const Json* granted = json::member(renewed["presence"], "lease");
        const Json* mustHide = json::member(renewed["presence"], "mustHide");
        const auto validity = leaseValidity(granted);
        // The renewed presence must carry an explicit false for mustHide, a validity in range and
        // the lease id that was sent. A missing mustHide is a refusal here, unlike in the check
        // above.
        const bool accepted = granted && granted->is_object() && mustHide && mustHide->is_boolean() &&
                              !mustHide->get<bool>() && validity &&
                              optionalText(json::member(granted, "leaseId")) == optionalText(json::member(&body, "leaseId"));
        if (m_generation != generation || !m_foreground || !accepted) {
            hide();
            co_return;
        }
        const Instant expiry = sent + std::chrono::milliseconds(*validity);
        // A reply slower than the validity grants nothing: with 1000 ms granted and 1500 ms on the
        // way, the lease is already over.
        if (m_clock->monotonic() < expiry) {
            setLease(*granted, expiry);
            setStatus(kHereStatus);
        } else {
            hide();
        }
        co_return;
    }

    const Json* holder = json::member(held, "holderEndpointId");
    // A holder that is present and null means nobody shows the companion. A missing member does
    // not count as that, so an incomplete reply cannot start a takeover.
    if (!m_pending && (m_wantsWake || (m_resumeOnlyWhenUnheld && holder && holder->is_null()))) {
        hide();
        // Both wishes are cleared before the operation is posted, so one wish leads to one attempt
        // even when the attempt fails.
        m_wantsWake = false;
        m_resumeOnlyWhenUnheld = false;
        const Json* epoch = json::member(held, "epoch");
        // Passes on the epoch just seen, or 0 when the reply has none: epoch 7 sends 7, a null or
        // missing epoch sends 0.
        auto acquiring = operation("acquire", Json{{"expectedEpoch", epoch && !epoch->is_null() ? *epoch : Json(0)}});
        co_await acquiring;
        if (!self || !m_rendererAvailable) co_return;
        // Nothing is shown yet. The display right comes when a later poll finds the lease and
        // renews it.
        setStatus(kAcquiringStatus);
        co_return;
    }
    // Another endpoint holds the companion, so the wish to resume ends here; its later release
    // does not bring the companion back unasked.
    if (holder && holder->is_string()) m_resumeOnlyWhenUnheld = false;
    hide();
    setStatus(kElsewhereStatus);
}

}  // namespace vessik
