/*
 * Sends single HTTPS requests to the loopback address with libcurl, letting the pin decide on the
 * server's certificate. Each send builds its own curl handle, header list and Exchange, whose
 * address is handed to the callbacks. A callback can only make curl stop, so it leaves the cause
 * in the Exchange, and send reads those flags afterwards to choose the error code. Concurrent
 * calls on one session share its pin, its options and the atomic invalidation flag.
 */
#include "platform/tlspin/PinnedHttpsSession.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <mutex>

namespace vessik {

namespace {

// What one exchange learns in its callbacks.
struct Exchange {
    // Must be set before the transfer starts, because the callbacks dereference it unchecked.
    const PinnedHttpsSession* session = nullptr;
    std::string body;
    bool tooLarge = false;
    bool refused = false;
    bool clientCertificateRequested = false;
};

struct EasyFree {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sessions may be constructed on several threads; call_once runs the global setup a single time
// and makes the other constructors wait for it.
void initialiseOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Stands in for OpenSSL's whole chain verification, so nothing but the pin's verdict counts. Both
// get0 calls lend their objects, which must not be freed here. Returning 0 ends the handshake.
int verifyChain(X509_STORE_CTX* context, void* argument) {
    auto* exchange = static_cast<Exchange*>(argument);
    X509* leaf = X509_STORE_CTX_get0_cert(context);
    if (exchange->session->pin().trusts(leaf, X509_STORE_CTX_get0_untrusted(context))) {
        // This code is what SSL_get_verify_result reports later, so it has to agree with the
        // return value.
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    exchange->refused = true;
    X509_STORE_CTX_set_error(context, X509_V_ERR_CERT_REJECTED);
    return 0;
}

// Called on the client only when the server sends a certificate request: refusing it ends the
// handshake instead of going on without a certificate.
int refuseClientCertificate(SSL*, void* argument) {
    static_cast<Exchange*>(argument)->clientCertificateRequested = true;
    return 0;
}

CURLcode configureContext(CURL*, void* sslContext, void* argument) {
    auto* context = static_cast<SSL_CTX*>(sslContext);
    // Without SSL_VERIFY_PEER a client handshake carries on even when the verify callback rejects
    // the certificate.
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(context, verifyChain, argument);
    SSL_CTX_set_cert_cb(context, refuseClientCertificate, argument);
    // A resumed session can skip the certificate exchange, and verifyChain would then not run.
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    return CURLE_OK;
}

// Returning a count other than length makes curl abort the transfer. The cap itself is allowed:
// with a limit of 100 and 90 bytes held, a chunk of 10 is appended, while one of 11 is refused
// whole.
std::size_t collectBody(char* data, std::size_t size, std::size_t count, void* argument) {
    auto* exchange = static_cast<Exchange*>(argument);
    const std::size_t length = size * count;
    if (exchange->body.size() + length > exchange->session->options().maxBodyBytes) {
        exchange->tooLarge = true;
        return 0;
    }
    exchange->body.append(data, length);
    return length;
}

// A nonzero result aborts the transfer. curl polls this from the thread running send, so
// invalidate takes effect at the next poll, not instantly.
int watchCancellation(void* argument, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(argument)->session->invalidated() ? 1 : 0;
}

}  // namespace

const char* describe(PinnedHttpsError::Code code) {
    switch (code) {
    case PinnedHttpsError::Code::invalidRequest: return "invalid request";
    case PinnedHttpsError::Code::untrustedCertificate: return "untrusted certificate";
    case PinnedHttpsError::Code::clientCertificateRequested: return "client certificate requested";
    case PinnedHttpsError::Code::cancelled: return "cancelled";
    case PinnedHttpsError::Code::timedOut: return "timed out";
    case PinnedHttpsError::Code::connectFailed: return "connection failed";
    case PinnedHttpsError::Code::bodyTooLarge: return "reply body too large";
    case PinnedHttpsError::Code::transport: return "transport failure";
    }
    return "transport failure";
}

PinnedHttpsSession::PinnedHttpsSession(QuibLocalTLSPin pin, PinnedHttpsOptions options)
    : m_pin(std::move(pin)), m_options(options) {
    initialiseOnce();
}

// Accepts "/a?b=1" and refuses "", "a", "/a b" and "/a#b". The leading slash also ends the port in
// the URL: port 808 followed by "0/a" would read as port 8080. Bytes above 127 fail either way,
// being negative where char is signed and greater than '~' where it is not.
bool PinnedHttpsSession::isValidTarget(const std::string& target) {
    if (target.empty() || target.front() != '/') return false;
    for (const char c : target) {
        if (c <= ' ' || c > '~' || c == '#') return false;
    }
    return true;
}

Result<PinnedHttpsReply, PinnedHttpsError> PinnedHttpsSession::send(const PinnedHttpsRequest& request) const {
    using Code = PinnedHttpsError::Code;
    // A line break inside a token would end its header line and begin another, so such requests
    // are refused before a handle exists.
    if (request.port == 0 || !isValidTarget(request.target) ||
        request.bearerToken.find_first_of("\r\n") != std::string::npos ||
        (request.localBackupToken && request.localBackupToken->find_first_of("\r\n") != std::string::npos))
        return Failure(PinnedHttpsError{Code::invalidRequest, {}});
    if (invalidated()) return Failure(PinnedHttpsError{Code::cancelled, {}});

    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) return Failure(PinnedHttpsError{Code::transport, "no handle"});
    CURL* handle = easy.get();
    Exchange exchange;
    exchange.session = this;
    char errorText[CURL_ERROR_SIZE] = {};

    const std::string url = "https://127.0.0.1:" + std::to_string(request.port) + request.target;
    std::unique_ptr<curl_slist, ListFree> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
        if (extended) {
            // Once the list has a first line, curl_slist_append returns the same head it was
            // given. Ownership is released first because reset would otherwise free the list it is
            // about to hold. After a failed append the old list is untouched and still owned.
            static_cast<void>(headers.release());
            headers.reset(extended);
        }
        return extended != nullptr;
    };
    // A name with nothing after the colon removes curl's own header. Without this, curl may
    // announce a larger body with "Expect: 100-continue" and wait before sending it.
    bool headersOk = addHeader("Expect:");
    if (!request.bearerToken.empty())
        headersOk = headersOk && addHeader("Authorization: Bearer " + request.bearerToken);
    if (request.localBackupToken) {
        headersOk = headersOk && addHeader("X-Vessik-Local-Backup: " + *request.localBackupToken);
    }
    if (request.jsonBody) headersOk = headersOk && addHeader("Content-Type: application/json");
    if (!headersOk) return Failure(PinnedHttpsError{Code::transport, "no memory"});

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string, unlike a null pointer, also keeps curl from taking a proxy out of the
    // environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Keeps curl from using signals for timeouts, which would not work with calls on several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    if (request.jsonBody) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        // curl keeps this pointer without copying the body, so the request must stay unchanged
        // until curl_easy_perform returns. The explicit size lets the body contain NUL bytes.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.jsonBody->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.jsonBody->size()));
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    // The pin replaces every certificate authority and the host-name check.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, configureContext);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &exchange);

    // Zero does not mean immediate here: curl uses its default connect timeout for the first and
    // sets no limit for the second.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.totalTimeout.count()));
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts this in whole seconds: 5000 ms gives 5, 1900 ms gives 1, and 400 ms would give
    // 0, which turns the check off, hence the minimum of 1.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(m_options.idleTimeout.count() / 1000)));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collectBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);
    // Progress calls are off by default; without this line watchCancellation would never run.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, watchCancellation);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);

    const CURLcode result = curl_easy_perform(handle);
    if (result != CURLE_OK) {
        // curl does not fill the buffer for every failure; the general text for the code is used
        // when it is empty.
        std::string detail = errorText[0] ? errorText : curl_easy_strerror(result);
        // The recorded causes are tested before curl's code, which is less exact: a body over the
        // cap, for instance, comes back as a write error and would end up as transport.
        if (exchange.clientCertificateRequested)
            return Failure(PinnedHttpsError{Code::clientCertificateRequested, detail});
        if (exchange.refused) return Failure(PinnedHttpsError{Code::untrustedCertificate, detail});
        if (exchange.tooLarge) return Failure(PinnedHttpsError{Code::bodyTooLarge, detail});
        if (invalidated()) return Failure(PinnedHttpsError{Code::cancelled, detail});
        // The connect, total and idle limits all end in this one code.
        if (result == CURLE_OPERATION_TIMEDOUT) return Failure(PinnedHttpsError{Code::timedOut, detail});
        if (result == CURLE_COULDNT_CONNECT) return Failure(PinnedHttpsError{Code::connectFailed, detail});
        return Failure(PinnedHttpsError{Code::transport, detail});
    }
    // An HTTP status such as 404 or 500 also arrives here as a reply, so callers have to check
    // status themselves.
    PinnedHttpsReply reply;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(exchange.body);
    return reply;
}

}  // namespace vessik
