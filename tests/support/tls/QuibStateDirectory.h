#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The companion's view of a state directory as the runtime leaves it: the access file, the
// TLS certificate and the desktop status, each private to the user.
namespace vessik::test {

class QuibStateDirectory {
public:
    static inline const std::string kHostDeviceId = "hd_test-host";
    static inline const std::string kHostKeySha256 = std::string(64, 'a');

    // Makes "quib-v1", "peer-direct-v1/desktop" and "peer-direct-v1/tls-current" (0700) below root.
    explicit QuibStateDirectory(std::string root);

    const std::string& root() const { return m_root; }
    std::string path(const std::string& relative) const { return m_root + "/" + relative; }
    std::string accessPath() const { return path("quib-v1/desktop-access.json"); }
    std::string pendingPath() const { return path("quib-v1/desktop-ui-pending.json"); }
    std::string certificatePath() const { return path("peer-direct-v1/tls-current/cert.pem"); }
    std::string statusPath() const { return path("peer-direct-v1/desktop/status.json"); }

    // A 43-character token made from one repeated character.
    static std::string token(char fill = 't') { return std::string(43, fill); }
    // An access file that passes every check; change fields before writing.
    static nlohmann::json access(std::optional<std::string> bootId = "boot-1", const std::string& tokenText = token());
    // A status that is current now, names this process and listens on `port`.
    static nlohmann::json status(int port);

    void writeAccess(const nlohmann::json& access, mode_t mode = 0600) const;
    void writeCertificate(const std::string& pem, mode_t mode = 0600) const;
    void writeStatus(const nlohmann::json& status) const;
    void writeStatus(int port) const { writeStatus(status(port)); }
    void writeFile(const std::string& relative, const std::string& bytes, mode_t mode = 0600) const;

private:
    std::string m_root;
};

}  // namespace vessik::test
