#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QUuid>

#include <qcoro/qcorotask.h>

#include "common/StrictJson.h"
#include "companion/ConnectorQuibClock.h"
#include "companion/ConnectorQuibRandom.h"
#include "companion/QuibResponse.h"
#include "companion/ledger/QuibResidenceLedger.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace vessik {

class PinnedHttpsSession;

// How a companion view is presented: beside the pairing QR code, or as the user's own companion.
enum class ConnectorQuibPresentation { guide, personal };

// Why the companion cannot be drawn: the web engine cannot run here (as root with its sandbox on),
// or no compositing manager lets a window be translucent.
enum class ConnectorQuibRendererFailure { engineCannotRun, noTranslucency };

// The host's one client of the runtime's companion interface: the companion's observable state,
// the pinned transport, the one pending operation and this desktop's display right. Main thread
// only; "willChange" is emitted before a published value changes, "changed" after.
class ConnectorQuibModel : public QObject {
    Q_OBJECT

public:
    using Json = json::Json;
    using Instant = ConnectorQuibClock::Instant;
    using Action = std::function<void()>;

    static constexpr std::size_t kMaxAccessBytes = 16'384;
    static constexpr std::size_t kMaxPendingBytes = 65'536;
    static constexpr auto kReceiptSpacing = std::chrono::seconds(15);
    // The longest an operation's exchange may take: past it no copy of the operation can still
    // reach the runtime, so the runtime's "not found" is final.
    static constexpr auto kOperationValidity = std::chrono::seconds(60);
    static constexpr const char* kProtocol = "vessik.quib.v1";
    static constexpr const char* kInitialStatus = "正在核对 QUIB 身份…";

    explicit ConnectorQuibModel(std::string stateDirectory, QObject* parent = nullptr);
    ConnectorQuibModel(std::string stateDirectory, std::shared_ptr<const ConnectorQuibClock> clock,
                       QObject* parent = nullptr);
    ConnectorQuibModel(std::string stateDirectory, std::shared_ptr<const ConnectorQuibClock> clock,
                       std::shared_ptr<const ConnectorQuibRandom> random, QObject* parent = nullptr);
    ~ConnectorQuibModel() override;

    // ---- published state ----
    const std::string& status() const { return m_status; }
    const Json& state() const { return m_state; }
    bool guide() const { return m_guide; }
    bool canWake() const { return m_canWake; }
    int64_t honey() const { return m_honey; }
    int64_t satiety() const { return m_satiety; }
    const std::optional<std::string>& quibID() const { return m_quibID; }
    bool isTransferring() const { return m_isTransferring; }

    const std::string& stateDirectory() const { return m_directory; }

    // ---- polling ----
    static constexpr auto kPollInterval = std::chrono::seconds(2);
    static constexpr int64_t kMaxLeaseValidityMs = 10'000;
    static constexpr const char* kGuideStatus = "我是引导 QUIB。手机成功配对后，才会迎来你的 QUIB。";
    static constexpr const char* kUnconfirmedStatus = "QUIB 状态暂未确认；身份、成长与原操作保留。";
    static constexpr const char* kReplicaRefusedStatus = "本机 QUIB 副本未通过读取校验。原身份与存档保留，请导出诊断。";
    static constexpr const char* kReplicaOversizedStatus =
        "QUIB 显示恢复受阻：本机副本超过读取预算。原档保留且未修改，请导出诊断。";
    static constexpr const char* kPendingStatus = "正在核对上次的桌面 QUIB 操作。";
    static constexpr const char* kHereStatus = "QUIB 正在这里陪伴你。";
    static constexpr const char* kAwayStatus = "QUIB好像不在这里，去别的地方看看吧～";
    // Starts the 2 s polling loop once; it runs while the model lives.
    void start();
    bool started() const { return m_started; }
    // One poll; a call while one runs returns at once. Never fails: failures become state.
    QCoro::Task<> refresh();
    bool busy() const { return m_busy; }

    // ---- residence transfers ----
    // Posts a life event of `kind` while this desktop shows the companion under its lease.
    void care(std::string kind);
    // Cancels this desktop's handoff while one runs and no operation is pending.
    void cancelTransfer();
    // "桌面 · " and the host's name, or "桌面 · Connector" for a host without one.
    static std::string desktopEndpointName(const std::string& hostName);

    // Takes the companion off every view and drops the lease. Never fails.
    void hide();

    // ---- transport ----
    // Reads and checks the access file; on a new runtime run re-pins the certificate, replaces
    // the session and reloads the pending operation. Throws.
    void configure();
    // One private JSON object file below the state directory, at most `maximum` bytes. Throws.
    Json readPrivateJson(const std::string& relativePath, std::size_t maximum) const;
    // One checked exchange with "/api/v1/quib/" + path. Throws.
    QCoro::Task<QuibResponse> request(std::string path, std::optional<Json> body, bool receiptOnly = false);

    // ---- operations and receipts ----
    QCoro::Task<QuibResponse> operation(std::string kind, Json data,
                                        std::optional<std::string> endpointOverride = std::nullopt);
    // The runtime run ("bootId") the pending operation was sent to; none when it was read back
    // from the pending file at start.
    const std::optional<std::string>& pendingSentTo() const { return m_pendingSentTo; }
    void finish(const QuibResponse& response);
    void recoverPendingReceipt();

    // ---- life verification ----
    // Checks the identity certificate and the companion's life (residence ledger, or signed life
    // record without one) of a reply, then replaces the model's identity, life and ledger. Throws
    // ConnectorQuibFileError (readCorruptFile), QuibLedgerError, CryptoError or json::JsonError;
    // on failure nothing is changed except that a stale take-back request may have been cleared.
    void verifyLife(const QuibResponse& response);

    // ---- display lease and visibility gates ----
    void activate(const QUuid& window);
    void deactivate(const QUuid& window);
    void setForeground(bool foreground);
    void wake();
    void hideDesktop();
    // Quitting: waits up to `limit` for a release under way to be answered. One still unanswered
    // is taken back from the pending file, so that it does not hold the operation slot at the next
    // start; a lease not given back runs out on its own.
    void finishReleaseBeforeQuit(std::chrono::milliseconds limit);
    bool releasing() const { return m_releasing.has_value(); }
    void rendererUnavailable(ConnectorQuibRendererFailure why = ConnectorQuibRendererFailure::noTranslucency);
    static constexpr const char* kEngineCannotRunStatus = "本机网页引擎无法运行，桌面 QUIB 不能显示；QUIB 身份与手机端保留。";
    static constexpr const char* kNoTranslucencyStatus = "本机桌面不支持透明悬浮，QUIB 身份与手机端保留。";
    // The renderer can show the companion again (a compositing manager came); polling resumes.
    void rendererAvailableAgain();
    void attachGate(const QUuid& gate, ConnectorQuibPresentation presentation, Action hide);
    void detachGate(const QUuid& gate);
    bool visible(const QUuid& window, const QUuid& gate, ConnectorQuibPresentation presentation) const;
    bool hasDisplayRight(const QUuid& window) const;
    bool canRoam() const;

    // View callback slots; the model only holds them.
    std::function<void(bool)> onPointerInteraction;
    std::function<void(const std::string&, double, double, double)> requestDesktopFlight;
    std::function<void(const std::string&)> cancelDesktopFlight;
    std::function<void(const std::string&, double, const std::string&)> onDesktopFlightFrame;
    std::function<void(const Json&)> onDesktopBalloonFrame;
    std::function<void(const Json&)> configureDesktopBalloon;
    std::function<void()> cancelDesktopBalloon;
    std::function<void()> onDesktopDragStart;

    // ---- stored state, read by the companion's other parts and by tests ----
    const Json& access() const { return m_access; }
    const std::shared_ptr<PinnedHttpsSession>& session() const { return m_session; }
    const std::optional<Json>& pending() const { return m_pending; }
    bool recoveringReceipt() const { return m_recoveringReceipt; }
    Instant nextReceiptAttempt() const { return m_nextReceiptAttempt; }
    const std::optional<QUuid>& activeWindow() const { return m_activeWindow; }
    const std::string& endpoint() const { return m_endpoint; }
    bool registered() const { return m_registered; }
    bool wantsWake() const { return m_wantsWake; }
    const std::optional<Json>& lease() const { return m_lease; }
    const std::optional<Instant>& deadline() const { return m_deadline; }
    const std::optional<QUuid>& gateOwner() const { return m_gateOwner; }
    ConnectorQuibPresentation gatePresentation() const { return m_gatePresentation; }
    bool foreground() const { return m_foreground; }
    bool resumeOnlyWhenUnheld() const { return m_resumeOnlyWhenUnheld; }
    int64_t generation() const { return m_generation; }
    bool rendererAvailable() const { return m_rendererAvailable; }
    const std::optional<QuibResidenceLedger>& residence() const { return m_residence; }
    const std::optional<QuibResidenceLedger::Verified>& residenceValue() const { return m_residenceValue; }
    bool supportsMemoryDelta() const { return m_supportsMemoryDelta; }
    const std::optional<int64_t>& wakeEpoch() const { return m_wakeEpoch; }
    std::chrono::system_clock::time_point nextRandomTransfer() const { return m_nextRandomTransfer; }
    // The first identity accepted or seeded; every later certificate must carry exactly these bytes.
    const std::optional<std::string>& identityPayload() const { return m_identityPayload; }
    int64_t lifeVersion() const { return m_lifeVersion; }
    const std::optional<std::string>& lifePayload() const { return m_lifePayload; }
    // This desktop's residence endpoint id: "qer_" and the access file's host key hash.
    std::string localResidenceEndpoint() const;
    const ConnectorQuibRandom& random() const { return *m_random; }

    // Writers for the poll, life verification and transfers.
    void setRegistered(bool registered) { m_registered = registered; }
    void setLease(std::optional<Json> lease, std::optional<Instant> deadline);
    void setResidence(std::optional<QuibResidenceLedger> ledger, std::optional<QuibResidenceLedger::Verified> verified);
    void publishCompanion(std::optional<std::string> quibID, Json state);
    // The verified life counters, published at once.
    void setLifeCounters(int64_t honey, int64_t satiety);
    void setGuide(bool guide);
    void setCanWake(bool canWake);
    void setStatus(std::string status);
    void setTransferring(bool transferring);
    // Seeds the identity from the replica file; the caller has compared it with one already held.
    void setIdentityPayload(std::string payload) { m_identityPayload = std::move(payload); }
    // nextRandomTransfer := now plus 45 to 90 s, drawn uniformly with both ends included.
    void armRandomTransfer();

    // The pending file and the access file, below the state directory.
    std::string pendingPath() const;
    static constexpr const char* kAccessFile = "quib-v1/desktop-access.json";
    static constexpr const char* kPendingFile = "quib-v1/desktop-ui-pending.json";
    static constexpr const char* kCertificateFile = "peer-direct-v1/tls-current/cert.pem";

    // A fresh display endpoint id: "qep_" and a lower-case UUID.
    static std::string newEndpointId();

signals:
    void willChange();
    void changed();
    // A release operation ended, answered or not.
    void releaseEnded();

private:
    void refreshNow();
    void hideAndRelease();
    QCoro::Task<> release(Json lease);
    // The steps of one poll after the busy check; throws what the poll maps to a status text.
    QCoro::Task<> poll(int64_t generation);
    QCoro::Task<bool> seedFromReplica(int64_t generation);
    QCoro::Task<> leaseRoad(const QuibResponse& state, int64_t generation);
    void failPoll(std::exception_ptr failure);
    // The residence step of a poll while a verified ledger is held; throws.
    QCoro::Task<> refreshResidence(const QuibResponse& state, int64_t generation);
    QCoro::Task<> renewResidence(const QuibResponse& renewed, Instant sent, int64_t generation);
    QCoro::Task<> operateThenRefresh(std::string kind, Json data);
    QCoro::Task<> pollReceipt(Json envelope, std::string operationId, std::string endpointId,
                              std::optional<std::string> bootId);
    void setAsideIfLost(const std::string& operationId, const std::string& bootId);
    void reloadPending();
    std::optional<std::string> accessText(const char* key) const;

    std::shared_ptr<const ConnectorQuibClock> m_clock;
    std::shared_ptr<const ConnectorQuibRandom> m_random;

    std::string m_status = kInitialStatus;
    Json m_state = Json::object();
    bool m_guide = false;
    bool m_canWake = false;
    int64_t m_honey = 0;
    int64_t m_satiety = 0;
    std::optional<std::string> m_quibID;
    bool m_isTransferring = false;

    std::string m_directory;
    bool m_started = false;
    std::shared_ptr<PinnedHttpsSession> m_session;
    Json m_access = Json::object();
    std::optional<Json> m_pending;
    std::optional<std::string> m_pendingSentTo;
    std::optional<std::string> m_releasing;  // the operation id of the release under way
    bool m_recoveringReceipt = false;
    Instant m_nextReceiptAttempt;
    std::optional<QUuid> m_activeWindow;
    std::string m_endpoint;
    bool m_registered = false;
    bool m_wantsWake = false;
    bool m_busy = false;
    std::optional<Json> m_lease;
    std::optional<Instant> m_deadline;
    std::map<QUuid, Action> m_hides;
    std::optional<QUuid> m_gateOwner;
    ConnectorQuibPresentation m_gatePresentation = ConnectorQuibPresentation::personal;
    bool m_foreground = true;
    bool m_resumeOnlyWhenUnheld = false;
    int64_t m_generation = 0;
    int64_t m_lifeVersion = 0;
    std::optional<std::string> m_identityPayload;
    std::optional<std::string> m_lifePayload;
    bool m_rendererAvailable = true;
    std::optional<QuibResidenceLedger> m_residence;
    std::optional<QuibResidenceLedger::Verified> m_residenceValue;
    bool m_supportsMemoryDelta = false;
    std::chrono::system_clock::time_point m_nextRandomTransfer;
    std::optional<int64_t> m_wakeEpoch;
    std::string m_lastPollFailure;  // logged once per kind, not every 2 s
};

}  // namespace vessik
