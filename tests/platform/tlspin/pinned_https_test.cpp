/*
 * Runs a pinned HTTPS client against a TLS server on the loopback interface, and checks how the
 * pin itself is made from a certificate. The session tests create a certificate, serve it with a
 * handler, pin it or a different one, send a request, then compare the client's result with the
 * requests the server recorded. That record shows what really left the client: an empty one means
 * the exchange ended before any HTTP request arrived. The last tests need no server and cover
 * hashing, PEM decoding and the conditions for reading a certificate file.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/Sha256.h"
#include "platform/tlspin/PinnedHttpsSession.h"
#include "platform/tlspin/QuibLocalTLSPin.h"
#include "support/LoopbackPort.h"
#include "support/TempDir.h"
#include "support/tls/TestTlsServer.h"

namespace vessik {
namespace {

using test::TestCertificate;
using test::TestHttpRequest;
using test::TestHttpResponse;
using test::TestTlsServer;
using Code = PinnedHttpsError::Code;

// The handler keeps its own copies of status and body, since it runs after this function has
// returned, and gives the same reply to every request.
TestTlsServer::Handler answering(int status, std::string body) {
    return [status, body](const TestHttpRequest&) { return TestHttpResponse{status, body, {}}; };
}

// The third field is the body: left empty it makes a GET, filled in it makes a POST. The cast is
// needed because brace initialisation refuses to narrow an int to uint16_t.
PinnedHttpsRequest getRequest(int port, std::string target = "/api/v1/quib/state") {
    return PinnedHttpsRequest{static_cast<uint16_t>(port), std::move(target), std::nullopt, std::string(43, 't'),
                              std::nullopt};
}

// The pin is taken over the DER bytes, not the PEM text.
PinnedHttpsSession sessionPinning(const TestCertificate& certificate, PinnedHttpsOptions options = {}) {
    return PinnedHttpsSession(QuibLocalTLSPin(certificate.certificateDer), options);
}

TEST(PinnedHttpsSession, trustsThePinnedCertificateAndSendsTheBearerToken) {
    const auto certificate = TestCertificate::make();
    TestTlsServer server(certificate, answering(200, R"({"ok":true})"));
    const auto session = sessionPinning(certificate);

    // The query string must reach the server unchanged as part of the target.
    auto get = session.send(getRequest(server.port(), "/api/v1/quib/state?endpointId=qep_1"));
    ASSERT_TRUE(get.ok()) << get.error().detail;
    EXPECT_EQ(get->status, 200);
    EXPECT_EQ(get->body, R"({"ok":true})");

    auto post = session.send({static_cast<uint16_t>(server.port()), "/api/v1/quib/operations/x", R"({"a":1})",
                              std::string(43, 't'), std::nullopt});
    ASSERT_TRUE(post.ok()) << post.error().detail;

    // Read after both replies have come back, so both requests are recorded, in the order sent.
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/api/v1/quib/state?endpointId=qep_1");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(43, 't'));
    // A GET has no body, so no content type is expected with it.
    EXPECT_EQ(requests[0].header("content-type"), "");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
}

TEST(PinnedHttpsSession, refusesEveryLeafButThePinnedValidOne) {
    struct Case {
        const char* name;
        // Host name, then the start and end of validity as offsets from now: -7200 and -3600
        // seconds describe a certificate that ended an hour ago.
        TestCertificate::Options served;
        bool pinServed;  // pin the served certificate itself, else a different one
        bool trusted;
    };
    // Both rows with wrong dates pin the very certificate that is served, so only its validity
    // period can be the reason for refusal. The first row shows the reverse: a matching pin is
    // enough, whatever host name the certificate carries.
    const Case cases[] = {
        {"the pinned certificate under any host name",
         {"some-other-host.example", std::chrono::seconds(-60), std::chrono::seconds(3600)},
         true,
         true},
        {"another self-signed certificate", {}, false, false},
        {"the pinned certificate after its validity ended",
         {"peer", std::chrono::seconds(-7200), std::chrono::seconds(-3600)},
         true,
         false},
        {"the pinned certificate before its validity begins",
         {"peer", std::chrono::seconds(3600), std::chrono::seconds(7200)},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto served = TestCertificate::make(c.served);
        // A second make() yields a different certificate, which the served one cannot match.
        const auto pinned = c.pinServed ? served : TestCertificate::make();
        TestTlsServer server(served, answering(200, "{}"));
        auto reply = sessionPinning(pinned).send(getRequest(server.port()));
        if (c.trusted) {
            ASSERT_TRUE(reply.ok()) << reply.error().detail;
            EXPECT_EQ(reply->status, 200);
        } else {
            // Refusal has to come before the HTTP request is written, because that request carries
            // the bearer token. The empty server record proves it, which the error code alone
            // would not.
            ASSERT_FALSE(reply.ok());
            EXPECT_EQ(reply.error().code, Code::untrustedCertificate) << describe(reply.error().code);
            EXPECT_TRUE(server.requests().empty()) << "nothing may reach an untrusted server";
        }
    }
}

TEST(PinnedHttpsSession, refusesAServerAskingForAClientCertificate) {
    const auto certificate = TestCertificate::make();
    // The served certificate is the pinned one, so the request for a client certificate is the
    // only thing left to refuse.
    TestTlsServer server(certificate, answering(200, "{}"), {.requestClientCertificate = true});
    auto reply = sessionPinning(certificate).send(getRequest(server.port()));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Code::clientCertificateRequested) << reply.error().detail;
    EXPECT_TRUE(server.requests().empty());
}

TEST(PinnedHttpsSession, neverFollowsARedirect) {
    const auto certificate = TestCertificate::make();
    // The location is on the same server, so a client that followed it would show up there as a
    // second request.
    TestTlsServer server(certificate, [](const TestHttpRequest&) {
        return TestHttpResponse{302, "", {{"Location", "/api/v1/quib/elsewhere"}}};
    });
    auto reply = sessionPinning(certificate).send(getRequest(server.port()));
    ASSERT_TRUE(reply.ok()) << reply.error().detail;
    // The redirect is handed to the caller as an ordinary reply, with its own status.
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PinnedHttpsSession, ignoresProxyVariablesOfTheEnvironment) {
    const auto certificate = TestCertificate::make();
    TestTlsServer server(certificate, answering(200, "{}"));
    // A proxy that nobody serves: any use of it fails the exchange.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(test::freeTcpPort());
    const char* names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"};
    for (const char* name : names) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto reply = sessionPinning(certificate).send(getRequest(server.port()));
    // Restored before the assertion, because a failing ASSERT leaves the function and the dead
    // proxy would stay set for later tests.
    for (const char* name : names) ::unsetenv(name);
    ASSERT_TRUE(reply.ok()) << reply.error().detail;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(PinnedHttpsSession, capsTheReplyBody) {
    const auto certificate = TestCertificate::make();
    PinnedHttpsOptions options;
    // The cap is inclusive: a body of 4096 bytes passes whole, one of 4097 is an error rather than
    // a truncated reply.
    options.maxBodyBytes = 4096;
    const auto session = sessionPinning(certificate, options);
    {
        TestTlsServer server(certificate, answering(200, std::string(4096, 'x')));
        auto atCap = session.send(getRequest(server.port()));
        ASSERT_TRUE(atCap.ok()) << atCap.error().detail;
        EXPECT_EQ(atCap->body.size(), 4096u);
    }
    TestTlsServer server(certificate, answering(200, std::string(4097, 'x')));
    auto pastCap = session.send(getRequest(server.port()));
    ASSERT_FALSE(pastCap.ok());
    EXPECT_EQ(pastCap.error().code, Code::bodyTooLarge);
}

TEST(PinnedHttpsSession, invalidatingCancelsAnExchangeInFlight) {
    const auto certificate = TestCertificate::make();
    // Declared before the server, whose handler refers to them, so they are destroyed after it.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::promise<void> arrived;
    TestTlsServer server(certificate, [&](const TestHttpRequest&) {
        // A promise can be set only once, so this handler must run once at most. The send after
        // invalidation must therefore never get here.
        arrived.set_value();
        std::unique_lock lock(mutex);
        // The limit lets the handler finish even if the test never releases it.
        released.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return TestHttpResponse{200, "{}", {}};
    });
    // Shared with the sending thread, so the session lives as long as either side uses it.
    auto session = std::make_shared<PinnedHttpsSession>(QuibLocalTLSPin(certificate.certificateDer));
    auto pending =
        std::async(std::launch::async, [session, port = server.port()] { return session->send(getRequest(port)); });
    // Without this wait, invalidate() could run before the request was sent, and no exchange in
    // flight would be tested.
    arrived.get_future().wait();
    const auto start = std::chrono::steady_clock::now();
    session->invalidate();
    // Collected while the handler is still held, so the reply cannot have ended the exchange. The
    // 3 second bound below lies well under the handler's 10 seconds, which tells cancelling apart
    // from waiting it out.
    auto reply = pending.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    {
        // Changed under the mutex, so the handler cannot miss the wake-up between testing the flag
        // and going to sleep. It comes before the assertions, which may leave the function early.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Code::cancelled);
    EXPECT_LT(waited, std::chrono::seconds(3));
    // Invalidation is final: a new send on the same session is cancelled too, although the server
    // is still there.
    auto later = session->send(getRequest(server.port()));
    ASSERT_FALSE(later.ok());
    EXPECT_EQ(later.error().code, Code::cancelled);
}

TEST(PinnedHttpsSession, aStalledReplyTimesOut) {
    const auto certificate = TestCertificate::make();
    TestTlsServer server(certificate, [](const TestHttpRequest&) {
        // The server stays silent for 2500 ms against an idle limit of 1000 ms, leaving a wide
        // margin on a slow machine.
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        return TestHttpResponse{200, "{}", {}};
    });
    PinnedHttpsOptions options;
    options.idleTimeout = std::chrono::milliseconds(1000);
    auto reply = sessionPinning(certificate, options).send(getRequest(server.port()));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error().code, Code::timedOut);
}

TEST(PinnedHttpsSession, refusesRequestsThatCannotBeFormed) {
    const auto certificate = TestCertificate::make();
    const auto session = sessionPinning(certificate);
    // One fault per row: port 0, an empty target, no leading slash, a space, a fragment, and line
    // breaks in each of the last two fields, where they would start a header of their own.
    const PinnedHttpsRequest requests[] = {
        {0, "/x", std::nullopt, "t", std::nullopt},
        {443, "", std::nullopt, "t", std::nullopt},
        {443, "x", std::nullopt, "t", std::nullopt},
        {443, "/a b", std::nullopt, "t", std::nullopt},
        {443, "/a#b", std::nullopt, "t", std::nullopt},
        {443, "/a", std::nullopt, "t\r\nX-Injected: 1", std::nullopt},
        {443, "/a", std::nullopt, "", std::string("b\r\nX-Injected: 1")},
    };
    for (const auto& request : requests) {
        auto reply = session.send(request);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error().code, Code::invalidRequest) << request.target;
    }
    // A well-formed request to a port nobody serves gives a different code, so callers can tell a
    // bad request from an unreachable peer.
    auto closed = session.send(getRequest(test::freeTcpPort()));
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error().code, Code::connectFailed);
}

TEST(QuibLocalTLSPin, pinsTheSha256OfTheDerBytes) {
    const auto certificate = TestCertificate::make();
    const QuibLocalTLSPin pin(certificate.certificateDer);
    EXPECT_EQ(pin.certificateHash(), Sha256::hex(certificate.certificateDer));
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(pin.certificateHash().size(), 64u);
}

TEST(QuibLocalTLSPin, decodesTheCertificateFileStrictly) {
    const auto certificate = TestCertificate::make();
    const std::string& pem = certificate.certificatePem;
    // Steps past the inserted text after each replacement. Otherwise turning "\n" into "\n\n"
    // would find its own output again and never end.
    auto replaceAll = [](std::string text, const std::string& from, const std::string& to) {
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    // Blank lines and a missing last line feed are tolerated; carriage returns and spaces are not.
    // The space row can rely on "\nM" because DER certificates begin with byte 0x30, whose top six
    // bits, 001100, are 12, or M in base64.
    const Case cases[] = {
        {"as written", pem, true},
        {"with extra blank lines", "\n\n" + replaceAll(pem, "\n", "\n\n"), true},
        {"without a final line feed", pem.substr(0, pem.size() - 1), true},
        {"with CRLF line ends", replaceAll(pem, "\n", "\r\n"), false},
        {"with a space in the base64", replaceAll(pem, "\nM", "\n M"), false},
        {"empty", "", false},
        {"only the armour lines", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", false},
    };
    for (const auto& c : cases) {
        auto der = QuibLocalTLSPin::derFromPem(c.text);
        EXPECT_EQ(der.ok(), c.decodes) << c.name;
        // Also asks der.ok(), since EXPECT_EQ above does not stop the test and a failed result has
        // no bytes to compare.
        if (c.decodes && der.ok()) {
            EXPECT_EQ(*der, certificate.certificateDer) << c.name;
        }
    }
}

TEST(QuibLocalTLSPin, readsTheCertificateFileOnlyAsAPrivateFile) {
    const auto certificate = TestCertificate::make();
    test::TempDir dir;
    const std::string good = dir.write("cert.pem", certificate.certificatePem, 0600);
    auto der = QuibLocalTLSPin::readCertificateFile(good);
    ASSERT_TRUE(der.ok());
    EXPECT_EQ(*der, certificate.certificateDer);

    // The content is the same as in the good file, so only the mode 0644, which lets others read
    // it, can cause the refusal.
    const std::string shared = dir.write("shared.pem", certificate.certificatePem, 0644);
    const std::string link = dir.file("link.pem");
    // The link leads to the accepted file, so it is refused for being a link.
    ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
    // One byte over the limit. The expected error is unreadable, not corrupt, so size is judged
    // before content.
    const std::string huge = dir.write("huge.pem", std::string(QuibLocalTLSPin::kMaxCertificateFileBytes + 1, 'A'));
    for (const auto& path : {shared, link, huge, dir.file("missing.pem")}) {
        auto refused = QuibLocalTLSPin::readCertificateFile(path);
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_EQ(refused.error(), CertificateFileError::unreadable) << path;
    }
    const std::string garbage = dir.write("garbage.pem", "not a certificate\n");
    auto corrupt = QuibLocalTLSPin::readCertificateFile(garbage);
    ASSERT_FALSE(corrupt.ok());
    // Corrupt means the file could be read but holds no certificate, which callers can tell from
    // one refused or missing.
    EXPECT_EQ(corrupt.error(), CertificateFileError::corrupt);
}

}  // namespace
}  // namespace vessik
