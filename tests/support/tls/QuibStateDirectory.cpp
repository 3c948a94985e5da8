#include "support/tls/QuibStateDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/PrivateFile.h"

namespace vessik::test {

namespace {

void makeFolder(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("state directory: mkdir");
    ::chmod(path.c_str(), 0700);
}

int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

QuibStateDirectory::QuibStateDirectory(std::string root) : m_root(std::move(root)) {
    makeFolder(m_root);
    makeFolder(path("quib-v1"));
    makeFolder(path("peer-direct-v1"));
    makeFolder(path("peer-direct-v1/desktop"));
    makeFolder(path("peer-direct-v1/tls-current"));
}

nlohmann::json QuibStateDirectory::access(std::optional<std::string> bootId, const std::string& tokenText) {
    nlohmann::json object = {{"protocol", "vessik.quib.v1"},
                             {"token", tokenText},
                             {"hostDeviceId", kHostDeviceId},
                             {"hostKeySha256", kHostKeySha256}};
    if (bootId) object["bootId"] = *bootId;
    return object;
}

nlohmann::json QuibStateDirectory::status(int port) {
    const int64_t now = nowMs();
    return {{"protocol", "vessik.connector-desktop.status.v1"},
            {"generation", "gen-quib-test"},
            {"runtimeVersion", "1.0.0"},
            {"pid", static_cast<int>(::getpid())},
            {"generatedAtMs", now - 1'000},
            {"validUntilMs", now + 14'000},
            {"transport", "ipv6_tls_direct"},
            {"publicCoordinatorRequired", false},
            {"systemVPNRequired", false},
            {"listenerRunning", true},
            {"listenPort", port},
            {"hostDeviceId", kHostDeviceId},
            {"hostKeySha256", kHostKeySha256},
            {"globalIPv6CandidateCount", 0}};
}

void QuibStateDirectory::writeFile(const std::string& relative, const std::string& bytes, mode_t mode) const {
    const std::string target = path(relative);
    if (writeFileAtomically(target, bytes, 0600)) throw std::runtime_error("state directory: write");
    ::chmod(target.c_str(), mode);
}

void QuibStateDirectory::writeAccess(const nlohmann::json& access, mode_t mode) const {
    writeFile("quib-v1/desktop-access.json", access.dump(), mode);
}

void QuibStateDirectory::writeCertificate(const std::string& pem, mode_t mode) const {
    writeFile("peer-direct-v1/tls-current/cert.pem", pem, mode);
}

void QuibStateDirectory::writeStatus(const nlohmann::json& status) const {
    writeFile("peer-direct-v1/desktop/status.json", status.dump());
}

}  // namespace vessik::test
