#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include <QCoro/QCoroTask>

#include "platform/tlspin/PinnedHttpsSession.h"
#include "supervision/ConnectorDesktopStatus.h"

// The host's side of a new device's backup recovery: pending requests and this host's archives
// paged from the runtime's local endpoint, and the approval of one request with one committed
// archive. No key material passes through here; the approval carries identifiers, the code the
// user compared and a fixed consent word.
namespace vessik {

class ConnectorArchiveRecoveryModel : public QObject {
    Q_OBJECT

public:
    struct Request {
        std::string operationId;
        std::string targetId;
        std::string verificationCode;
        std::string state;
        bool operator==(const Request&) const = default;
    };

    struct Archive {
        std::optional<std::string> sourceAppId;
        std::string archiveId;
        std::string revision;
        std::optional<bool> committed;
        std::optional<std::string> reasonCode;
        bool operator==(const Archive&) const = default;
        // sourceAppId (empty when absent) "/" archiveId "/" revision.
        std::string identity() const;
    };

    struct Page {
        std::string hostDeviceId;
        std::string generation;
        bool hasMore = false;
        std::string nextAfter;
        std::vector<Archive> archives;
        std::vector<Request> requests;
    };

    struct Access {
        std::string protocol;
        std::string hostDeviceId;
        std::string generation;
        std::string token;
    };

    struct Environment {
        std::function<int64_t()> nowMs;  // wall clock, milliseconds since 1970
        PinnedHttpsOptions session;
    };
    static Environment standardEnvironment();

    static constexpr std::string_view kAccessFile = "backup-archive-local-v1/access.json";
    static constexpr std::string_view kCertificateFile = "peer-direct-v1/tls-current/cert.pem";
    static constexpr std::string_view kEndpoint = "/api/v1/global-terminal/local-backup-recovery";
    static constexpr std::string_view kConsent = "confirm_new_backup_recovery_device";
    static constexpr std::size_t kAccessMaximum = 4096;
    static constexpr std::size_t kReplyMaximum = 1'048'576;

    explicit ConnectorArchiveRecoveryModel(std::string directory, Environment environment = standardEnvironment(),
                                           QObject* parent = nullptr);
    ~ConnectorArchiveRecoveryModel() override;

    const std::string& directory() const { return m_directory; }
    const std::vector<Request>& requests() const { return m_requests; }
    const std::vector<Archive>& archives() const { return m_archives; }
    bool busy() const { return m_busy; }
    const std::optional<std::string>& notice() const { return m_notice; }

    // Pages through the pending requests, then the archives; publishes both only when every page
    // arrived and checked out.
    QCoro::Task<> refresh(std::optional<ConnectorDesktopStatus> status);
    // Approves `request` with `archive` (which must be committed and name its source).
    QCoro::Task<> approve(Request request, Archive archive, std::optional<ConnectorDesktopStatus> status);
    // The refresh started last; a later one gets a larger number.
    uint64_t currentRefresh() const { return m_refreshGeneration; }
    // Ends that refresh, while it still runs, without publishing anything it gathered (its sheet
    // closed); any other refresh runs on.
    void cancelRefresh(uint64_t refresh);

    // The records as the runtime writes them; throw json::JsonError when one does not decode.
    static Access decodeAccess(std::string_view text);
    static Page decodePage(std::string_view text);
    static Request decodeRequest(std::string_view text);
    // The compact approval body, keys in their fixed order.
    static std::string approvalBody(const Request& request, const Archive& archive);
    // Whether `next` sorts strictly after `cursor` (Unicode scalar order of the NFC forms).
    static bool cursorAdvances(const std::string& cursor, const std::string& next);

signals:
    void willChange();
    void changed();

private:
    struct Connection;
    // The access record and a pinned session for the status, or none when a check fails.
    std::optional<Connection> connect(const ConnectorDesktopStatus& status) const;

    std::string m_directory;
    Environment m_env;
    std::vector<Request> m_requests;
    std::vector<Archive> m_archives;
    bool m_busy = false;
    std::optional<std::string> m_notice;
    uint64_t m_refreshGeneration = 0;
    std::shared_ptr<PinnedHttpsSession> m_refreshSession;  // while a refresh runs
};

}  // namespace vessik
