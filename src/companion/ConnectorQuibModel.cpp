/*
 * Builds the companion model and keeps its plain state: endpoint ids, the lease, the held ledger
 * and the published values. The shorter constructors delegate to the longest one, filling in a
 * default clock and random source. Published values are written inside publishChange, and the
 * setters for single values and life counters return early when nothing differs, so listeners are
 * not notified for nothing. The lease and the ledger are stored without a notification.
 */
#include "companion/ConnectorQuibModel.h"

#include <random>

#include "common/Published.h"
#include "platform/tlspin/PinnedHttpsSession.h"

namespace vessik {

std::string ConnectorQuibModel::newEndpointId() {
    return "qep_" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLower().toStdString();
}

ConnectorQuibModel::ConnectorQuibModel(std::string stateDirectory, QObject* parent)
    : ConnectorQuibModel(std::move(stateDirectory), std::make_shared<ConnectorQuibClock>(), parent) {}

ConnectorQuibModel::ConnectorQuibModel(std::string stateDirectory, std::shared_ptr<const ConnectorQuibClock> clock,
                                       QObject* parent)
    : ConnectorQuibModel(std::move(stateDirectory), std::move(clock), std::make_shared<ConnectorQuibRandom>(), parent) {
}

// Clock and random source must not be null, as both are used during construction. Members are
// initialised in the order the header declares them, so m_clock has to stay above
// m_nextReceiptAttempt. Starting that at the present moment allows the first receipt poll at once.
ConnectorQuibModel::ConnectorQuibModel(std::string stateDirectory, std::shared_ptr<const ConnectorQuibClock> clock,
                                       std::shared_ptr<const ConnectorQuibRandom> random, QObject* parent)
    : QObject(parent),
      m_clock(std::move(clock)),
      m_random(std::move(random)),
      m_directory(std::move(stateDirectory)),
      m_nextReceiptAttempt(m_clock->monotonic()),
      m_endpoint(newEndpointId()) {
    armRandomTransfer();
}

int64_t ConnectorQuibRandom::uniform(int64_t low, int64_t high) const {
    std::random_device device;
    // The distribution requires that low is not greater than high.
    return std::uniform_int_distribution<int64_t>(low, high)(device);
}

void ConnectorQuibModel::armRandomTransfer() {
    // This is a wall clock time, unlike the spacing of receipt polls, which runs on the monotonic
    // clock.
    m_nextRandomTransfer = m_clock->wall() + std::chrono::seconds(m_random->uniform(45, 90));
}

std::string ConnectorQuibModel::localResidenceEndpoint() const {
    // Without a host key hash in the access file the result is the bare prefix.
    return "qer_" + accessText("hostKeySha256").value_or("");
}

ConnectorQuibModel::~ConnectorQuibModel() {
    // The session is shared, so dropping the model's reference alone need not end it.
    if (m_session) m_session->invalidate();
}

void ConnectorQuibModel::hide() {
    // A hide action may attach or detach gates; run a copy.
    const auto hides = m_hides;
    for (const auto& [gate, action] : hides) {
        if (action) action();
    }
    // The lease goes after the actions have run, so they still find it in place.
    m_lease.reset();
    m_deadline.reset();
}

std::string ConnectorQuibModel::pendingPath() const { return m_directory + "/" + kPendingFile; }

void ConnectorQuibModel::setLease(std::optional<Json> lease, std::optional<Instant> deadline) {
    m_lease = std::move(lease);
    m_deadline = deadline;
}

void ConnectorQuibModel::setResidence(std::optional<QuibResidenceLedger> ledger,
                                      std::optional<QuibResidenceLedger::Verified> verified) {
    // Ledger and verified value are replaced as a pair, because verifyLife passes both to the next
    // verification as the previous state.
    m_residence = std::move(ledger);
    m_residenceValue = std::move(verified);
}

void ConnectorQuibModel::publishCompanion(std::optional<std::string> quibID, Json state) {
    publishChange(*this, [&] {
        m_quibID = std::move(quibID);
        m_state = std::move(state);
    });
}

void ConnectorQuibModel::setLifeCounters(int64_t honey, int64_t satiety) {
    if (honey == m_honey && satiety == m_satiety) return;
    publishChange(*this, [&] {
        m_honey = honey;
        m_satiety = satiety;
    });
}

void ConnectorQuibModel::setGuide(bool guide) {
    if (guide == m_guide) return;
    publishChange(*this, [&] { m_guide = guide; });
}

void ConnectorQuibModel::setCanWake(bool canWake) {
    if (canWake == m_canWake) return;
    publishChange(*this, [&] { m_canWake = canWake; });
}

void ConnectorQuibModel::setTransferring(bool transferring) {
    if (transferring == m_isTransferring) return;
    publishChange(*this, [&] { m_isTransferring = transferring; });
}

void ConnectorQuibModel::setStatus(std::string status) {
    if (status == m_status) return;
    publishChange(*this, [&] { m_status = std::move(status); });
}

std::optional<std::string> ConnectorQuibModel::accessText(const char* key) const {
    auto it = m_access.find(key);
    if (it == m_access.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace vessik
