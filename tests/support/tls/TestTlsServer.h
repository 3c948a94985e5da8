#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/UniqueFd.h"
#include "support/tls/TestCertificate.h"

namespace vessik::test {

struct TestHttpRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct TestHttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// An HTTPS/1.1 server on 127.0.0.1 (one connection per exchange) that answers with a handler
// the test sets. Each connection runs on its own thread; the handler must be thread-safe.
class TestTlsServer {
public:
    using Handler = std::function<TestHttpResponse(const TestHttpRequest&)>;

    struct Options {
        bool requestClientCertificate = false;
    };

    TestTlsServer(TestCertificate certificate, Handler handler, Options options);
    TestTlsServer(TestCertificate certificate, Handler handler)
        : TestTlsServer(std::move(certificate), std::move(handler), Options{}) {}
    ~TestTlsServer();
    TestTlsServer(const TestTlsServer&) = delete;
    TestTlsServer& operator=(const TestTlsServer&) = delete;

    int port() const { return m_port; }
    const TestCertificate& certificate() const { return m_certificate; }
    void setHandler(Handler handler);
    // Stops accepting and waits for the exchanges under way; the destructor does it too. A fixture
    // whose handler reads its own members calls it before those members go.
    void stop();

    // Requests that reached the handler, in arrival order.
    std::vector<TestHttpRequest> requests() const;
    // Connections accepted, whether or not their handshake succeeded.
    int connections() const { return m_connections.load(); }

private:
    void acceptLoop();
    void serve(int fd);

    TestCertificate m_certificate;
    Options m_options;
    void* m_context = nullptr;  // SSL_CTX
    UniqueFd m_listener;
    UniqueFd m_wakeRead;
    UniqueFd m_wakeWrite;
    int m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_connections{0};
    mutable std::mutex m_mutex;
    Handler m_handler;
    std::vector<TestHttpRequest> m_requests;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

}  // namespace vessik::test
