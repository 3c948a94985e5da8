// Runs the stand-in peer runtime with the system's node under the built solotoken, the way the
// supervisor starts it, and reads what it publishes through the host's own readers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/Sha256.h"
#include "common/UniqueFd.h"
#include "supervision/ConnectorStatusFile.h"
#include "supervision/DesktopObservation.h"
#include "supervision/PairingQRCode.h"
#include "supervision/QrDecode.h"
#include "supervision/RuntimeHarness.h"

namespace vessik {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using test::RuntimeProcess;
using test::StateDir;
using test::freeTcpPort;
using test::waitForStatus;

struct PeerCertificate {
    std::string certificateSha256;
    std::string publicKeySha256;
};

std::optional<PeerCertificate> tlsPeerCertificate(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    const std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
    SSL_set_fd(ssl.get(), fd.get());
    if (SSL_connect(ssl.get()) != 1) return std::nullopt;
    const std::unique_ptr<X509, decltype(&X509_free)> cert(SSL_get1_peer_certificate(ssl.get()), &X509_free);
    if (!cert) return std::nullopt;
    const auto derOf = [](auto encode, auto* object) {
        unsigned char* bytes = nullptr;
        const int length = encode(object, &bytes);
        std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(std::max(length, 0)));
        OPENSSL_free(bytes);
        return text;
    };
    PeerCertificate result{Sha256::hex(derOf(i2d_X509, cert.get())),
                           Sha256::hex(derOf(i2d_PUBKEY, X509_get0_pubkey(cert.get())))};
    SSL_shutdown(ssl.get());
    return result;
}

mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(PeerRuntime, publishesAValidInvitationAndStopsOnSigterm) {
    StateDir state;
    const int port = freeTcpPort();
    ASSERT_GT(port, 0);
    RuntimeProcess runtime(state, port);

    const auto observation = waitForStatus(state.dir.path(), 15s);
    ASSERT_TRUE(observation) << state.logText();
    const auto& status = *observation->status;
    EXPECT_EQ(observation->issue, "");
    EXPECT_TRUE(status.listenerRunning);
    EXPECT_EQ(status.listenPort, port);
    EXPECT_NE(status.pid, runtime.pid()) << "the status names the runtime, solotoken's child";

    // The invitation passes the host's validation and survives the QR round trip.
    const auto now = Clock::now();
    const auto invitation = status.validInvitation(now, observation->candidates);
    ASSERT_TRUE(invitation);
    EXPECT_EQ(invitation->port, port);
    if (observation->candidates.empty()) {
        EXPECT_TRUE(invitation->candidates.empty());
        ASSERT_TRUE(invitation->remoteDiscovery);
        EXPECT_EQ(invitation->remoteDiscovery->signalingURL, PairingInvitation::signalingEndpoint());
    } else {
        for (const auto& candidate : invitation->candidates)
            EXPECT_NE(std::find(observation->candidates.begin(), observation->candidates.end(), candidate),
                      observation->candidates.end());
    }
    EXPECT_LE(invitation->expiresAtMs, milliseconds(now) + PairingInvitation::kMaxLifetimeMs);
    const auto& payload = status.pairing->payload;
    EXPECT_EQ(status.copyablePairingPayload(now, observation->candidates, payload), payload);
    const auto image = PairingQRCode::image(payload, now);
    ASSERT_TRUE(image);
    EXPECT_EQ(test::decodeQr(*image), payload);

    // The listener serves TLS with the certificate the invitation names.
    const auto peer = tlsPeerCertificate(port);
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->certificateSha256, invitation->certificateSha256);
    EXPECT_EQ(peer->publicKeySha256, invitation->hostKeySha256);

    // Private files and folders, as the host requires.
    const std::string tls = state.peer + "/tls-current";
    EXPECT_EQ(modeOf(tls), 0700u);
    EXPECT_EQ(modeOf(tls + "/key.pem"), 0600u);
    EXPECT_TRUE(std::filesystem::is_regular_file(tls + "/cert.pem"));
    EXPECT_EQ(modeOf(ConnectorStatusFile::desktopPath(state.dir.path())), 0700u);
    EXPECT_EQ(modeOf(ConnectorStatusFile::filePath(state.dir.path())), 0600u);

    // Rewritten well within the freshness window.
    const auto end = std::chrono::steady_clock::now() + 8s;
    int64_t rewrittenAt = status.generatedAtMs;
    while (rewrittenAt == status.generatedAtMs && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(200ms);
        if (const auto next = DesktopObservation::read(state.dir.path(), Clock::now()); next.status)
            rewrittenAt = next.status->generatedAtMs;
    }
    EXPECT_GT(rewrittenAt, status.generatedAtMs);
    EXPECT_LT(rewrittenAt - status.generatedAtMs, 8'000);

    // A second runtime on the same state directory loses the lock.
    {
        RuntimeProcess second(state, freeTcpPort());
        EXPECT_EQ(second.waitExit(10s), 73);
    }

    ASSERT_EQ(::kill(runtime.pid(), SIGTERM), 0);
    EXPECT_EQ(runtime.waitExit(10s), 143) << state.logText();
    EXPECT_TRUE(std::filesystem::exists(ConnectorStatusFile::filePath(state.dir.path())));
    const auto after = DesktopObservation::read(state.dir.path(), Clock::now());
    EXPECT_FALSE(after.status) << "the record names a pid that is gone";
    EXPECT_EQ(after.issue, DesktopObservation::kNotReadyIssue);
}

TEST(PeerRuntime, keepsItsCertificateAcrossRestarts) {
    StateDir state;
    std::string firstHostKey;
    for (int run = 0; run < 2; ++run) {
        RuntimeProcess runtime(state, freeTcpPort());
        const auto observation = waitForStatus(state.dir.path(), 15s);
        ASSERT_TRUE(observation) << state.logText();
        if (run == 0) firstHostKey = observation->status->hostKeySha256.value_or("");
        else EXPECT_EQ(observation->status->hostKeySha256, firstHostKey);
        ::kill(runtime.pid(), SIGINT);
        EXPECT_EQ(runtime.waitExit(10s), 130);
    }
}

TEST(PeerRuntime, exitsOneWithEaddrinuseWhenThePortIsTaken) {
    StateDir first;
    const int port = freeTcpPort();
    RuntimeProcess holder(first, port);
    ASSERT_TRUE(waitForStatus(first.dir.path(), 15s)) << first.logText();

    StateDir second;
    RuntimeProcess loser(second, port);
    EXPECT_EQ(loser.waitExit(10s), 1);
    EXPECT_NE(second.logText().find("EADDRINUSE\n"), std::string::npos) << second.logText();
    EXPECT_FALSE(std::filesystem::exists(ConnectorStatusFile::filePath(second.dir.path())));
}

}  // namespace
}  // namespace vessik
