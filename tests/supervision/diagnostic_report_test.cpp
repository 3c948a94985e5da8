// The diagnostic report's admission rules: what reaches the report, what never does, and how
// the file is saved.
#include <fcntl.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervision/DiagnosticReport.h"
#include "supervision/FolderWriteFailure.h"
#include "supervision/RuntimeLaunch.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

const TimePoint kNow{std::chrono::milliseconds(1'700'000'000'000)};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writePrivate(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), 0600);
}

class DiagnosticReportTest : public ::testing::Test {
protected:
    DiagnosticReportTest() {
        surroundings.now = kNow;
        surroundings.system = "Debian GNU/Linux 12 (bookworm)";
        surroundings.architecture = "x86_64";
        surroundings.applicationsFolder = dir.path() + "/Applications";
        surroundings.userDefault = [this](const std::string& key) -> std::optional<Json> {
            const auto found = defaults.find(key);
            if (found == defaults.end()) return std::nullopt;
            return found.value();
        };
        inputs.directory = dir.path() + "/state";
        inputs.build = "120";
        std::filesystem::create_directories(peer());
        ::chmod(inputs.directory.c_str(), 0700);
    }

    std::string peer() const { return inputs.directory + "/peer-direct-v1"; }
    Json report() const { return Json::parse(DiagnosticReport::diagnosticReport(inputs, surroundings)); }

    test::TempDir dir;
    DiagnosticReport::Surroundings surroundings;
    DiagnosticReport::Inputs inputs;
    Json defaults = Json::object();
};

TEST_F(DiagnosticReportTest, bareReportHasTheDocumentedKeysInOrderAndFallbacks) {
    const std::string text = DiagnosticReport::diagnosticReport(inputs, surroundings);
    const Json value = Json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "backendStatus", "build", "desktopSoftware",
                                              "generatedAt", "installationDiagnostics", "logSummary", "portOccupancy",
                                              "privacy", "product", "protocol", "runtimeDiagnostics", "selfUpdate",
                                              "startupReadiness", "system", "upgrade"}));
    // Sorted in the file itself, not only after parsing.
    EXPECT_LT(text.find("\"architecture\""), text.find("\"upgrade\""));
    EXPECT_EQ(value["protocol"], "vessik.connector-diagnostic.v1");
    EXPECT_EQ(value["product"], "Vessik Connector");
    EXPECT_EQ(value["architecture"], "x86_64");
    EXPECT_EQ(value["generatedAt"], "2023-11-14T22:13:20Z");
    EXPECT_EQ(value["upgrade"], (Json{{"available", false}}));
    EXPECT_EQ(value["startupReadiness"], (Json{{"available", false}}));
    EXPECT_EQ(value["portOccupancy"], (Json{{"available", false}}));
    EXPECT_EQ(value["installationDiagnostics"],
              (Json{{"available", false}, {"reasonCode", "INSTALLER_DIAGNOSTIC_NOT_RECORDED"}}));
    EXPECT_EQ(value["runtimeDiagnostics"], (Json{{"available", false}, {"state", "not_recorded"}}));
    EXPECT_EQ(value["backendStatus"], (Json{{"available", false}}));
    EXPECT_EQ(value["logSummary"], (Json{{"available", false}}));
    EXPECT_EQ(value["desktopSoftware"], Json::array());
    EXPECT_EQ(value["selfUpdate"], (Json{{"available", false}}));
}

TEST(DiagnosticUpgradeFields, admitsOnlyListedKeysThatPassTheirRules) {
    struct Case {
        const char* name;
        std::string probe;
        Json expected;
    };
    const std::string header = "Vessik Connector 120\nLinux 6.1\n";
    const std::vector<Case> cases = {
        {"answer after two header lines",
         header + R"({"targetVersion":"1.2.3","tasksActive":false,"ownerPid":42,"extra":"x"})" + "\n\n",
         {{"available", true}, {"targetVersion", "1.2.3"}, {"tasksActive", false}, {"ownerPid", 42}}},
        {"last line not JSON though an earlier one is",
         header + R"({"reason":"ok"})" + "\nnot json\n",
         {{"available", false}}},
        {"101 letters, a space, a slash, a home path",
         header + R"({"reason":")" + std::string(101, 'a') +
             R"(","probeReason":"a b","nativeState":"a/b",)"
             R"("statusVersion":"/home/ann/x","targetVersion":"1.0"})",
         {{"available", true}, {"targetVersion", "1.0"}}},
        {"100 letters pass",
         header + R"({"reason":")" + std::string(100, 'a') + R"("})",
         {{"available", true}, {"reason", std::string(100, 'a')}}},
        {"ids must be positive integers, booleans must be booleans",
         header + R"({"ownerPid":0,"nodePid":-3,"statusPid":7.5,"tasksActive":"no","statusFresh":true})",
         {{"available", true}, {"statusFresh", true}}},
        {"a control character", header + "{\"reason\":\"a\\u0007b\"}", {{"available", true}}},
        {"an array is not an answer", header + "[1]", {{"available", false}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DiagnosticReport::upgradeFields(c.probe), c.expected) << c.name;
    }
    EXPECT_EQ(DiagnosticReport::upgradeFields(std::nullopt), (Json{{"available", false}}));
}

TEST(DiagnosticStartupFields, blockersAreReducedToKnownCodes) {
    const Json base{{"available", true}, {"readOnly", true}, {"requirePublicIPv6", false}};
    const auto with = [&](bool ready, Json blockers) {
        Json expected = base;
        expected["ready"] = ready;
        expected["blockers"] = std::move(blockers);
        return expected;
    };
    struct Case {
        const char* name;
        std::string answer;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"repeats and order", R"({"blockers":["EPERM","ENOENT","EPERM"],"readyToStage":true})",
         with(false, {"ENOENT", "EPERM"})},
        {"unknown blocker", R"({"blockers":["EPERM","ENOENT","SOMETHING"]})",
         with(false, {"ENOENT", "EPERM", "STARTUP_CHECK_UNCLASSIFIED"})},
        {"not ready without blockers", R"({"blockers":[],"readyToStage":false})",
         with(false, {"STARTUP_CHECK_UNCLASSIFIED"})},
        {"ready", R"({"blockers":[],"readyToStage":true})", with(true, Json::array())},
        {"blockers of another type", R"({"blockers":"EPERM","readyToStage":true})", with(true, Json::array())},
    };
    for (const auto& c : cases) EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(c.answer), c.expected) << c.name;

    Json expected = with(true, Json::array());
    expected["runtimeVersion"] = "1.2.3";
    expected["verifiedFiles"] = 100000;
    EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(
                  R"({"readyToStage":true,"package":{"version":"1.2.3","verifiedFiles":100000}})"),
              expected);
    expected.erase("verifiedFiles");
    EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(
                  R"({"readyToStage":true,"package":{"version":"1.2.3","verifiedFiles":100001}})"),
              expected);
    EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(
                  R"({"readyToStage":true,"package":{"version":"1.2","verifiedFiles":3}})"),
              with(true, Json::array()));

    std::string big = R"({"readyToStage":true,"pad":")";
    big += std::string(8193 - big.size() - 2, 'x') + "\"}";
    ASSERT_EQ(big.size(), 8193u);
    EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(big), (Json{{"available", false}}));
    EXPECT_EQ(DiagnosticReport::diagnosticStartupFields(std::string("[]")), (Json{{"available", false}}));
}

TEST_F(DiagnosticReportTest, launchRecordAndItsLogSample) {
    EXPECT_FALSE(report().contains("currentLaunch"));

    inputs.launch = DiagnosticReport::Launch{1.5e12, std::nullopt, "dancing", 3, false, std::nullopt};
    Json launch = report()["currentLaunch"];
    EXPECT_EQ(launch["phase"], "unknown");
    EXPECT_EQ(launch["scope"], "this_ui_spawn_attempt");
    EXPECT_EQ(launch["exitStatus"], 3);
    EXPECT_FALSE(launch.contains("sampledBytes"));
    EXPECT_FALSE(launch.contains("spawnErrorNumber"));

    writePrivate(peer() + "/runtime.log", "earlier launch EACCES\nnow EPERM here\n");
    inputs.launch = DiagnosticReport::Launch{1.5e12, 22, "exited", std::nullopt, std::nullopt, 2};
    launch = report()["currentLaunch"];
    EXPECT_EQ(launch["phase"], "exited");
    EXPECT_EQ(launch["sampledBytes"], 15);
    EXPECT_EQ(launch["spawnErrorNumber"], 2);
    EXPECT_EQ(launch["errorCodeCounts"], (Json{{"EPERM", 1}}));
    EXPECT_TRUE(launch["productFailureSites"].is_array());
    const Json summary = report()["logSummary"];
    EXPECT_EQ(summary["available"], true);
    EXPECT_EQ(summary["sampledBytes"], 37);
    EXPECT_EQ(summary["maximumLines"], 500);
}

TEST_F(DiagnosticReportTest, statusFileGivesFourFactsAndMarksTheRuntimesOwnListener) {
    const std::string status = peer() + "/desktop/status.json";
    writePrivate(status, R"({"runtimeVersion":"1.2.3","listenerRunning":true,"pid":77,)"
                         R"("validUntilMs":1700000005000,"pairing":{"payload":"SECRETPAIRING"},"host":"/home/ann"})");
    RuntimeScripts::PortConflict port;
    port.state = "occupied";
    port.owners = {{77, 10444, "node", std::nullopt, true}, {77, 10444, std::nullopt, std::nullopt, true}};
    port.confirmationToken = "TOKEN-NEVER-SHOWN";
    port.canClean = true;
    port.mode = "normal";
    inputs.port = port;
    Json value = report();
    EXPECT_EQ(value["backendStatus"],
              (Json{{"runtimeVersion", "1.2.3"}, {"listenerRunning", true}, {"pid", 77}, {"fresh", true}}));
    EXPECT_EQ(value["portOccupancy"]["classification"], "current_runtime_listener");
    EXPECT_EQ(value["portOccupancy"]["cleanupSuggested"], false);
    const std::string text = value.dump();
    for (const char* secret : {"TOKEN-NEVER-SHOWN", "SECRETPAIRING", "/home/ann", "canClean", "\"mode\""}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }

    // Another owner's pid, or a stale status, adds nothing.
    port.owners.push_back({78, 10444, std::nullopt, std::nullopt, false});
    inputs.port = port;
    EXPECT_FALSE(report()["portOccupancy"].contains("classification"));
    writePrivate(status, R"({"listenerRunning":true,"pid":77,"validUntilMs":1699999999999})");
    port.owners.pop_back();
    inputs.port = port;
    value = report();
    EXPECT_EQ(value["backendStatus"]["fresh"], false);
    EXPECT_FALSE(value["portOccupancy"].contains("classification"));

    // A status file that is a link is not read.
    ::unlink(status.c_str());
    writePrivate(dir.path() + "/elsewhere.json", R"({"pid":5})");
    ASSERT_EQ(::symlink((dir.path() + "/elsewhere.json").c_str(), status.c_str()), 0);
    EXPECT_EQ(report()["backendStatus"], (Json{{"available", false}}));
}

TEST_F(DiagnosticReportTest, selfUpdateRecordsAreAdmittedByTheirCodeLists) {
    // The user-defaults record stands even without the script's record.
    defaults["connector.update.frontend"] = {{"state", "installer"}, {"atMs", 5}};
    defaults["connector.update.lastUIFailure"] = {{"reasonCode", "UPDATE_HELPER_UNAVAILABLE"}, {"atMs", 6}};
    EXPECT_EQ(report()["selfUpdate"],
              (Json{{"available", false},
                    {"lastFrontendObservation", {{"state", "installer"}, {"atMs", 5}}},
                    {"uiLastFailure", {{"reasonCode", "UPDATE_HELPER_UNAVAILABLE"}, {"atMs", 6}}}}));

    writePrivate(inputs.directory + "/connector-updates-v1/diagnostic.json",
                 R"({"state":"ready","build":120,"highestBuild":-1,"checkedAtMs":1.5,"cleanupRemoved":true,)"
                 R"("reasonCode":"UPDATE_HELPER_UNAVAILABLE","feedUrl":"https://x/y",)"
                 R"("lastFailure":{"reasonCode":"UPDATE_HELPER_UNAVAILABLE","atMs":3}})");
    defaults["connector.update.frontend"] = {{"state", "dancing"}, {"atMs", 5}};
    defaults["connector.update.lastUIFailure"] = {{"reasonCode", "UPDATE_PENDING_INVALID"}, {"atMs", -1}};
    EXPECT_EQ(report()["selfUpdate"],
              (Json{{"available", true}, {"state", "ready"}, {"build", 120}, {"checkedAtMs", 1.5}}));

    writePrivate(inputs.directory + "/connector-updates-v1/diagnostic.json",
                 R"({"state":"failed","reasonCode":"UPDATE_PENDING_INVALID",)"
                 R"("lastFailure":{"reasonCode":"UPDATE_PENDING_INVALID","atMs":3}})");
    const Json update = report()["selfUpdate"];
    EXPECT_EQ(update["reasonCode"], "UPDATE_PENDING_INVALID");
    EXPECT_EQ(update["lastFailure"], (Json{{"reasonCode", "UPDATE_PENDING_INVALID"}, {"atMs", 3}}));
}

TEST_F(DiagnosticReportTest, answersTakenWholeOnlyWithTheirTag) {
    inputs.lifecycle = R"({"protocol":"vessik.mac-upgrade-lifecycle.v1","phase":"x"})";
    inputs.running = R"({"available":false,"why":"none"})";
    Json value = report();
    EXPECT_EQ(value["installationDiagnostics"]["phase"], "x");
    EXPECT_EQ(value["runtimeDiagnostics"], (Json{{"available", false}, {"why", "none"}}));

    inputs.lifecycle = R"({"protocol":"other","phase":"x"})";
    inputs.running = R"({"protocol":"other"})";
    value = report();
    EXPECT_EQ(value["installationDiagnostics"]["reasonCode"], "INSTALLER_DIAGNOSTIC_NOT_RECORDED");
    EXPECT_EQ(value["runtimeDiagnostics"]["state"], "not_recorded");
}

TEST_F(DiagnosticReportTest, desktopSoftwareVersionsFollowThePattern) {
    const auto plist = [](const std::string& shortVersion, const std::string& build) {
        return R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
               "<key>CFBundleShortVersionString</key><string>" +
               shortVersion + "</string><key>CFBundleVersion</key><string>" + build + "</string></dict></plist>";
    };
    writePrivate(surroundings.applicationsFolder + "/Codex.app/Contents/Info.plist", plist("1.2.3-beta", "1 2"));
    EXPECT_EQ(report()["desktopSoftware"],
              (Json::array({{{"product", "Codex"}, {"CFBundleShortVersionString", "1.2.3-beta"}}})));
    writePrivate(surroundings.applicationsFolder + "/ChatGPT.app/Contents/Info.plist",
                 plist("1." + std::string(80, '1'), "77"));
    EXPECT_EQ(report()["desktopSoftware"][1], (Json{{"product", "ChatGPT"}, {"CFBundleVersion", "77"}}));
}

TEST(DiagnosticCopiedText, oneCompactLineFilteredLikeTheReport) {
    RuntimeScripts::PortConflict port;
    port.state = "clear";
    port.confirmationToken = "TOKEN-NEVER-SHOWN";
    const std::string probe =
        "h\nh\n"
        R"({"reason":"/home/ann/.ssh","targetVersion":"2.0.0","token":"abc"})";
    const auto text = DiagnosticReport::copiedText(
        probe, port, std::string(R"({"protocol":"vessik.mac-upgrade-lifecycle.v1","phase":"done"})"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"installationDiagnostics":{"phase":"done","protocol":"vessik.mac-upgrade-lifecycle.v1"},)"
                     R"("portOccupancy":{"available":true,"owners":[],"state":"clear"},)"
                     R"("upgrade":{"available":true,"targetVersion":"2.0.0"}})");

    const auto empty = DiagnosticReport::copiedText(std::nullopt, std::nullopt, std::string("{\"protocol\":\"x\"}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, R"({"installationDiagnostics":null,"portOccupancy":{"available":false},"upgrade":null})");
}

TEST(DiagnosticFile, nameIsFreshEveryTime) {
    const std::string first = DiagnosticReport::fileName(kNow);
    const std::string second = DiagnosticReport::fileName(kNow);
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::regex_match(first, std::regex("vessik-connector-diagnostics-[0-9]{8}-[0-9]{6}-[0-9A-F]{8}\\.txt")))
        << first;
}

// A failed save names the system's reason, so the user is told a full disk from a missing
// folder or a taken name.
TEST(DiagnosticFile, aFailedSaveSaysWhy) {
    test::TempDir dir;
    const std::string folder = dir.path() + "/Downloads";
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/taken.txt") << "keep";
    std::ofstream(dir.path() + "/file") << "x";
    struct Case {
        std::string bytes, folder, name;
        bool unusable;
        int error;
    };
    for (const auto& c : std::vector<Case>{{"{}", folder, "taken.txt", false, EEXIST},
                                           {"{}", dir.path() + "/missing", "a.txt", false, ENOENT},
                                           {"{}", dir.path() + "/file", "a.txt", false, ENOTDIR},
                                           {std::string(262'145, 'x'), folder, "a.txt", true, 0},
                                           {"", folder, "a.txt", true, 0}}) {
        const auto saved = DiagnosticReport::saveDiagnostic(c.bytes, c.folder, c.name);
        ASSERT_FALSE(saved) << c.folder << "/" << c.name;
        EXPECT_EQ(saved.error().unusableReport, c.unusable) << c.folder << "/" << c.name;
        EXPECT_EQ(saved.error().error, c.error) << c.folder << "/" << c.name;
    }
    const auto saved = DiagnosticReport::saveDiagnostic("{}", folder, "new.txt");
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, folder + "/new.txt");

    // Made only when missing, and only its last part.
    const std::string fresh = dir.path() + "/fresh";
    EXPECT_EQ(DiagnosticReport::makeDownloadsFolder(fresh), 0);
    EXPECT_EQ(DiagnosticReport::makeDownloadsFolder(fresh), 0);
    EXPECT_EQ(DiagnosticReport::makeDownloadsFolder(dir.path() + "/no/Downloads"), ENOENT);
}

// The last launch's folder check is in the report by the folder's role, never by its path.
TEST(DiagnosticFile, theReportSaysWhichStateFolderTakesNoData) {
    DiagnosticReport::Inputs inputs;
    inputs.directory = "/nonexistent/state";
    inputs.build = "1";
    DiagnosticReport::Surroundings surroundings;
    surroundings.userDefault = [](const std::string&) { return std::nullopt; };
    const auto report = [&] { return nlohmann::json::parse(DiagnosticReport::diagnosticReport(inputs, surroundings)); };
    EXPECT_FALSE(report().contains("stateFolders")) << "no launch was prepared";
    inputs.stateFolders = DiagnosticReport::StateFolders{};
    EXPECT_EQ(report()["stateFolders"], (nlohmann::json{{"writable", true}}));
    inputs.stateFolders = DiagnosticReport::StateFolders{"peer-direct-v1", ENOSPC};
    EXPECT_EQ(report()["stateFolders"],
              (nlohmann::json{{"writable", false}, {"folder", "peer-direct-v1"}, {"errorCode", "ENOSPC"}}));
}

// The same test binary again, in a private mount namespace whose tmpfs is full.
TEST(FullDisk, launchCheckAndExportSayTheDiskIsFull) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root; not run";
    if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "unshare -m is not permitted here";
    test::TempDir scratch;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string command =
        "unshare -m sh -c 'mount --make-rprivate / && mount -t tmpfs -o size=256k tmpfs \"$1\" || exit 77; "
        "VESSIK_TEST_FULL_DISK=\"$1\" exec \"$2\" --gtest_filter=FullDisk.insideAFullTmpfs' sh " +
        scratch.path() + " " + self + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount a tmpfs here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "run " << self << " --gtest_filter=FullDisk.* under unshare -m to see why";
}

TEST(FullDisk, insideAFullTmpfs) {
    const char* disk = std::getenv("VESSIK_TEST_FULL_DISK");
    if (!disk) GTEST_SKIP() << "only run by FullDisk.launchCheckAndExportSayTheDiskIsFull";
    const std::string root = disk;
    const std::string state = root + "/state";
    ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((state + "/peer-direct-v1").c_str(), 0700), 0);
    {
        std::ofstream filler(root + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    const auto prepared = RuntimeLaunch::prepare("/nonexistent-runtime", state, {});
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().error, ENOSPC);
    EXPECT_EQ(prepared.error().folder, state + "/peer-direct-v1");
    EXPECT_EQ(FolderWriteFailure::stateNotWritable(prepared.error().folder, prepared.error().error),
              "无法写入状态文件夹 " + state + "/peer-direct-v1：磁盘空间不足（ENOSPC）。");

    const auto saved = DiagnosticReport::saveDiagnostic(std::string(8192, 'x'), root, "report.txt");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error, ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(root + "/report.txt")) << "half a report is removed";
}

TEST(DiagnosticFile, failureTextsNameTheFolderAndTheReason) {
    const struct {
        int error;
        const char* text;
    } cases[] = {
        {ENOSPC, "无法在 /h/下载 保存诊断日志：磁盘空间不足（ENOSPC）。"},
        {EDQUOT, "无法在 /h/下载 保存诊断日志：磁盘空间不足（EDQUOT）。"},
        {EACCES, "无法在 /h/下载 保存诊断日志：没有写入权限（EACCES）。"},
        {EROFS, "无法在 /h/下载 保存诊断日志：文件系统只读（EROFS）。"},
        {EIO, "无法在 /h/下载 保存诊断日志：系统错误（EIO）。"},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderWriteFailure::reportNotSaved("/h/下载", c.error), c.text);
    EXPECT_EQ(FolderWriteFailure::stateNotWritable("/h/.vessik", ENOSPC),
              "无法写入状态文件夹 /h/.vessik：磁盘空间不足（ENOSPC）。");
    EXPECT_EQ(FolderWriteFailure::errorName(100000), "errno 100000");
}

TEST(DiagnosticFile, saveNeverOverwritesAndFailsWhole) {
    test::TempDir dir;
    const std::string folder = dir.path() + "/Downloads";
    ::mkdir(folder.c_str(), 0755);
    ::umask(0022);

    EXPECT_TRUE(DiagnosticReport::saveDiagnostic("{}", folder, "a.txt"));
    struct stat st{};
    ASSERT_EQ(::lstat((folder + "/a.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFile(folder + "/a.txt"), "{}");

    // An existing name, even a link, is left alone.
    std::ofstream(folder + "/b.txt") << "keep";
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("{}", folder, "b.txt"));
    EXPECT_EQ(readFile(folder + "/b.txt"), "keep");
    ASSERT_EQ(::symlink((dir.path() + "/target").c_str(), (folder + "/c.txt").c_str()), 0);
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("{}", folder, "c.txt"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/target"));

    // Too large, empty, a missing folder, a folder nobody can create in.
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic(std::string(262'145, 'x'), folder, "d.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/d.txt"));
    EXPECT_TRUE(DiagnosticReport::saveDiagnostic(std::string(262'144, 'x'), folder, "e.txt"));
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("", folder, "f.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/f.txt"));
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("{}", dir.path() + "/missing", "g.txt"));
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("{}", "/proc/self", "g.txt"));

    // A Downloads folder that is a link to the user's real folder is followed; a dangling one is not.
    ASSERT_EQ(::symlink(folder.c_str(), (dir.path() + "/linked").c_str()), 0);
    EXPECT_TRUE(DiagnosticReport::saveDiagnostic("{}", dir.path() + "/linked", "h.txt"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/h.txt"));
    ASSERT_EQ(::symlink((dir.path() + "/nowhere").c_str(), (dir.path() + "/dangling").c_str()), 0);
    EXPECT_FALSE(DiagnosticReport::saveDiagnostic("{}", dir.path() + "/dangling", "i.txt"));
}

TEST(DiagnosticFile, installationRecordIsAddedEvenToAnUnreadableReport) {
    const auto bytes = DiagnosticReport::withInstallation("not json", {{"phase", "not_observed"}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Json::parse(*bytes), (Json{{"installation", {{"phase", "not_observed"}}}}));
}

}  // namespace
}  // namespace vessik
