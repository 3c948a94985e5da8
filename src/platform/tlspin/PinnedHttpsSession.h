#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/Result.h"
#include "platform/tlspin/QuibLocalTLSPin.h"

// One HTTPS exchange at a time per call with the local runtime on 127.0.0.1, trusting only the
// pinned certificate. No proxy (the environment's included), no redirects, no client
// certificate, no TLS session reuse. Calls block; run them on a worker thread.
namespace vessik {

struct PinnedHttpsRequest {
    uint16_t port = 0;
    // Path and query, beginning with "/": printable ASCII without space or "#".
    std::string target;
    // POST with this body as "application/json" when given, else GET.
    std::optional<std::string> jsonBody;
    // Sent as "Authorization: Bearer ..." unless empty; never logged, never part of an error text.
    std::string bearerToken;
    // The backup-recovery endpoint's own credential, sent as "X-Vessik-Local-Backup"; as secret.
    std::optional<std::string> localBackupToken;
};

struct PinnedHttpsReply {
    long status = 0;
    std::string body;
};

struct PinnedHttpsError {
    enum class Code {
        invalidRequest,              // the address cannot be formed from the request
        untrustedCertificate,        // the presented leaf is not the pinned one, or not valid now
        clientCertificateRequested,  // the server asked for a client certificate
        cancelled,                   // the session was invalidated
        timedOut,
        connectFailed,
        bodyTooLarge,  // the reply body passed the session's cap
        transport,     // any other failure of the exchange
    };
    Code code = Code::transport;
    // libcurl's description; it names neither the token nor the body.
    std::string detail;
};

const char* describe(PinnedHttpsError::Code code);

struct PinnedHttpsOptions {
    std::chrono::milliseconds connectTimeout{5'000};
    // A reply that stalls this long without a byte fails.
    std::chrono::milliseconds idleTimeout{5'000};
    std::chrono::milliseconds totalTimeout{60'000};
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
};

class PinnedHttpsSession {
public:
    explicit PinnedHttpsSession(QuibLocalTLSPin pin, PinnedHttpsOptions options = {});
    PinnedHttpsSession(const PinnedHttpsSession&) = delete;
    PinnedHttpsSession& operator=(const PinnedHttpsSession&) = delete;

    // Sends one request to https://127.0.0.1:<port><target>. Safe from several threads at once.
    Result<PinnedHttpsReply, PinnedHttpsError> send(const PinnedHttpsRequest& request) const;

    // Every exchange running now or started later fails with `cancelled`.
    void invalidate() { m_invalidated.store(true); }
    bool invalidated() const { return m_invalidated.load(); }

    const QuibLocalTLSPin& pin() const { return m_pin; }
    const PinnedHttpsOptions& options() const { return m_options; }

    // Whether `target` is a path and query this session can send.
    static bool isValidTarget(const std::string& target);

private:
    QuibLocalTLSPin m_pin;
    PinnedHttpsOptions m_options;
    std::atomic<bool> m_invalidated{false};
};

}  // namespace vessik
