#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "common/StrictJson.h"
#include "supervision/ConnectorStatusFile.h"
#include "supervision/DesktopObservation.h"
#include "supervision/PublicIPv6.h"
#include "supervision/StatusFixtures.h"
#include "support/SpawnedProcess.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using test::Json;
using test::kNow;
using test::kNowMs;

// A state directory with a private status file that passes at kNow.
class StateDirectory {
public:
    StateDirectory() {
        makeFolder(peer());
        makeFolder(desktop());
        writeStatus(test::validStatus().dump());
    }
    const std::string& path() const { return m_dir.path(); }
    std::string peer() const { return ConnectorStatusFile::folderPath(path()); }
    std::string desktop() const { return ConnectorStatusFile::desktopPath(path()); }
    std::string file() const { return ConnectorStatusFile::filePath(path()); }

    void writeStatus(const std::string& bytes, mode_t mode = 0600) const {
        std::filesystem::remove(file());
        m_dir.write("peer-direct-v1/desktop/status.json", bytes, mode);
    }
    static void makeFolder(const std::string& path, mode_t mode = 0700) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }

private:
    test::TempDir m_dir;
};

pid_t deadPid() {
    test::SpawnedProcess child({.argv = {"/bin/true"}, .input = test::Stream::null});
    child.wait();
    return child.pid();
}

enum class Outcome { accepted, systemError, jsonError, noPermission, unknown, corruptFile, tooLarge };

Outcome readOutcome(const std::string& stateDirectory, TimePoint now) {
    try {
        ConnectorStatusFile::read(stateDirectory, now);
        return Outcome::accepted;
    } catch (const StatusFileError& error) {
        switch (error.code()) {
        case StatusFileError::Code::noPermission: return Outcome::noPermission;
        case StatusFileError::Code::unknown: return Outcome::unknown;
        case StatusFileError::Code::corruptFile: return Outcome::corruptFile;
        case StatusFileError::Code::tooLarge: return Outcome::tooLarge;
        case StatusFileError::Code::readFailed: break;
        }
    } catch (const json::JsonError&) {
        return Outcome::jsonError;
    } catch (const std::system_error&) {
        return Outcome::systemError;
    }
    return Outcome::systemError;
}

struct FileCase {
    const char* name;
    std::function<void(const StateDirectory&)> tamper;
    Outcome reader;
    std::string_view issue;
    TimePoint now = kNow;
};

const std::string_view kNotReady = DesktopObservation::kNotReadyIssue;
const std::string_view kUnsafe = DesktopObservation::kUnsafeIssue;

TEST(ConnectorStatusFile, readerAndObservationAgreeOnEveryTampering) {
    const std::vector<FileCase> cases = {
        {"private and current", [](const StateDirectory&) {}, Outcome::accepted, ""},
        {"no peer folder", [](const StateDirectory& d) { std::filesystem::remove_all(d.peer()); }, Outcome::systemError,
         kNotReady},
        {"no status file", [](const StateDirectory& d) { std::filesystem::remove(d.file()); }, Outcome::unknown,
         kNotReady},
        {"private regular file as desktop folder",
         [](const StateDirectory& d) {
             std::filesystem::remove_all(d.desktop());
             ASSERT_EQ(::close(::open(d.desktop().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
         },
         Outcome::noPermission, kNotReady},
        {"status file is a symbolic link",
         [](const StateDirectory& d) {
             std::filesystem::rename(d.file(), d.desktop() + "/real.json");
             std::filesystem::create_symlink("real.json", d.file());
         },
         Outcome::unknown, kUnsafe},
        {"desktop folder is a symbolic link",
         [](const StateDirectory& d) {
             std::filesystem::rename(d.desktop(), d.peer() + "/real");
             std::filesystem::create_directory_symlink("real", d.desktop());
         },
         Outcome::noPermission, kUnsafe},
        {"status file 0644", [](const StateDirectory& d) { ::chmod(d.file().c_str(), 0644); }, Outcome::noPermission,
         kUnsafe},
        {"status file 0640", [](const StateDirectory& d) { ::chmod(d.file().c_str(), 0640); }, Outcome::noPermission,
         kUnsafe},
        {"status file 0604", [](const StateDirectory& d) { ::chmod(d.file().c_str(), 0604); }, Outcome::noPermission,
         kUnsafe},
        {"peer folder 0750", [](const StateDirectory& d) { ::chmod(d.peer().c_str(), 0750); }, Outcome::noPermission,
         kUnsafe},
        {"status file is a FIFO",
         [](const StateDirectory& d) {
             std::filesystem::remove(d.file());
             ASSERT_EQ(::mkfifo(d.file().c_str(), 0600), 0);
         },
         Outcome::noPermission, kNotReady},
        {"empty status file", [](const StateDirectory& d) { d.writeStatus(""); }, Outcome::jsonError, kNotReady},
        {"runaway status file",
         [](const StateDirectory& d) {
             d.writeStatus(std::string(ConnectorStatusFile::kMaxBytes + 1, ' ') + test::validStatus().dump());
         },
         Outcome::tooLarge, kNotReady},
        {"stale record", [](const StateDirectory&) {}, Outcome::corruptFile, kNotReady, test::atMs(kNowMs + 14'000)},
        {"record naming a dead pid",
         [](const StateDirectory& d) { d.writeStatus(test::validStatus(kNowMs, static_cast<int>(deadPid())).dump()); },
         Outcome::corruptFile, kNotReady},
        {"record not current",
         [](const StateDirectory& d) {
             Json record = test::validStatus();
             record["transport"] = "relay";
             d.writeStatus(record.dump());
         },
         Outcome::corruptFile, kNotReady},
    };
    for (const auto& c : cases) {
        StateDirectory dir;
        c.tamper(dir);
        EXPECT_EQ(readOutcome(dir.path(), c.now), c.reader) << c.name;
        const auto observation = DesktopObservation::read(dir.path(), c.now);
        EXPECT_EQ(observation.issue, c.issue) << c.name;
        EXPECT_EQ(observation.status.has_value(), c.issue.empty()) << c.name;
        EXPECT_EQ(observation.observedAt, c.now) << c.name;
    }
}

// An ended process that nobody reaped yet still has its pid; it is no runtime any more.
TEST(ConnectorStatusFile, refusesARecordNamingAZombie) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    siginfo_t info{};
    // Waits for the end without reaping it.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    StateDirectory dir;
    dir.writeStatus(test::validStatus(kNowMs, static_cast<int>(child)).dump());
    EXPECT_EQ(readOutcome(dir.path(), kNow), Outcome::corruptFile);
    EXPECT_EQ(DesktopObservation::read(dir.path(), kNow).issue, kNotReady);
    ::waitpid(child, nullptr, 0);
}

TEST(ConnectorStatusFile, refusesAFileOwnedByAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    StateDirectory dir;
    ASSERT_EQ(::chown(dir.file().c_str(), 65534, 65534), 0);
    EXPECT_EQ(readOutcome(dir.path(), kNow), Outcome::noPermission);
    EXPECT_EQ(DesktopObservation::read(dir.path(), kNow).issue, kUnsafe);

    StateDirectory foreignFolder;
    ASSERT_EQ(::chown(foreignFolder.desktop().c_str(), 65534, 65534), 0);
    EXPECT_EQ(readOutcome(foreignFolder.path(), kNow), Outcome::noPermission);
    EXPECT_EQ(DesktopObservation::read(foreignFolder.path(), kNow).issue, kUnsafe);
}

TEST(ConnectorStatusFile, acceptedRecordCarriesEveryField) {
    StateDirectory dir;
    const auto status = ConnectorStatusFile::read(dir.path(), kNow);
    EXPECT_EQ(status.pid, ::getpid());
    EXPECT_EQ(status.listenPort, 10444);
    EXPECT_EQ(status.hostKeySha256, test::kHostKey);
    ASSERT_TRUE(status.verifiedBindings());
    EXPECT_EQ(status.verifiedBindings()->devices.at(0).name, "手机");

    const auto observation = DesktopObservation::read(dir.path(), kNow);
    EXPECT_EQ(observation.candidates, PublicIPv6::candidates());
    ASSERT_TRUE(observation.status);
    EXPECT_EQ(observation.status->generation, "gen-1");
}

}  // namespace
}  // namespace vessik
