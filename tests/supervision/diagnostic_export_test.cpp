// The export and copy of diagnostics against a fake runtime: the scripts it asks,
// the file it saves, the notices it shows and what reaches the pasteboard.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "supervision/ConnectorRuntime.h"
#include "supervision/DiagnosticExport.h"
#include "supervision/FakeRuntime.h"
#include "supervision/SupervisorFixture.h"
#include "support/TempDir.h"

namespace vessik {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeRuntime;
using test::waitUntil;

constexpr const char* kSaved = "诊断日志已保存到下载文件夹，可直接发给开发者。不含密钥或会话正文。";
constexpr const char* kCopied = "已复制诊断，不含密钥或会话内容。";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class DiagnosticExportTest : public ::testing::Test {
protected:
    DiagnosticExportTest() {
        test::ensureApplication();
        ::mkdir(downloads.c_str(), 0700);
        fake.behave("mac-runtime-upgrade-v1.mjs",
                    R"(printf '{"targetVersion":"1.2.3","reason":"/root/secret","tasksActive":false}\n')");
        fake.behave("port-recovery.mjs",
                    R"(printf '{"state":"occupied","owners":[{"pid":9,"port":10444,"canSignal":true}],)"
                    R"("confirmationToken":"TOKEN-NEVER-SHOWN","canClean":true,"mode":"normal"}')");
        fake.behave("upgrade-diagnostics.mjs", R"(printf '{"protocol":"vessik.mac-upgrade-lifecycle.v1"}')");
        fake.behave("peer-preflight.mjs", R"(printf '{"blockers":[],"readyToStage":true}')");
        fake.behave("runtime-diagnostic-snapshot-v1.mjs", R"(printf '{"available":false}')");
    }

    DiagnosticExport& exporter() {
        if (m_diagnostics) return *m_diagnostics;
        ConnectorRuntime::Environment env;
        env.resourceFolder = [this]() -> std::optional<std::string> { return fake.resources(); };
        env.scripts.build = "120";
        env.scripts.grace = 200ms;
        env.now = [] { return std::chrono::system_clock::now(); };
        env.monotonicNow = [] { return std::chrono::steady_clock::now(); };
        env.delays = std::make_shared<test::FakeDelays>();
        env.systemctl = fake.systemctl();
        m_runtime = std::make_unique<ConnectorRuntime>(std::move(env));
        m_runtime->start(fake.stateDirectory(), true);  // inspection: knows its directory, launches nothing

        DiagnosticExport::Environment diagnostics;
        diagnostics.downloadsFolder = [this] { return downloadsAnswer; };
        diagnostics.reportSurroundings = [] {
            DiagnosticReport::Surroundings surroundings;
            surroundings.now = std::chrono::system_clock::now();
            surroundings.system = "Test OS";
            surroundings.architecture = "x86_64";
            surroundings.applicationsFolder = "/nonexistent";
            surroundings.userDefault = [](const std::string&) { return std::nullopt; };
            return surroundings;
        };
        diagnostics.copyText = [this](const std::string& text) { copied.push_back(text); };
        m_diagnostics = std::make_unique<DiagnosticExport>(*m_runtime, std::move(diagnostics));
        return *m_diagnostics;
    }

    std::vector<std::string> savedFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(downloads)) files.push_back(entry.path());
        return files;
    }

    FakeRuntime fake;
    test::TempDir home;
    std::string downloads = home.path() + "/Downloads";
    std::optional<std::string> downloadsAnswer = downloads;
    std::vector<std::string> copied;
    std::unique_ptr<ConnectorRuntime> m_runtime;
    std::unique_ptr<DiagnosticExport> m_diagnostics;
};

TEST_F(DiagnosticExportTest, exportSavesTheFilteredReportWithTheInstallationRecord) {
    auto& diagnostics = exporter();
    auto done = diagnostics.exportDiagnostic();
    EXPECT_TRUE(diagnostics.exportingDiagnostic());
    EXPECT_EQ(diagnostics.diagnosticNotice(), "正在生成诊断日志…");
    // A second request while one runs does nothing.
    EXPECT_TRUE(diagnostics.exportDiagnostic().isFinished());
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 30s));

    EXPECT_FALSE(diagnostics.exportingDiagnostic());
    EXPECT_EQ(diagnostics.diagnosticNotice(), kSaved);
    const auto files = savedFiles();
    ASSERT_EQ(files.size(), 1u);
    ASSERT_TRUE(diagnostics.diagnosticFileURL());
    EXPECT_EQ(std::filesystem::canonical(*diagnostics.diagnosticFileURL()), std::filesystem::canonical(files[0]));
    struct stat st{};
    ASSERT_EQ(::stat(files[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string text = readFile(files[0]);
    const Json report = Json::parse(text);
    EXPECT_EQ(report["installation"], (Json{{"phase", "not_observed"}}));
    EXPECT_EQ(report["build"], "120");
    EXPECT_EQ(report["upgrade"], (Json{{"available", true}, {"targetVersion", "1.2.3"}, {"tasksActive", false}}));
    EXPECT_EQ(report["portOccupancy"]["owners"][0]["pid"], 9);
    EXPECT_EQ(report["startupReadiness"]["ready"], true);
    EXPECT_EQ(report["installationDiagnostics"]["protocol"], "vessik.mac-upgrade-lifecycle.v1");
    EXPECT_EQ(report["runtimeDiagnostics"], (Json{{"available", false}}));
    EXPECT_EQ(text.find("TOKEN-NEVER-SHOWN"), std::string::npos);
    EXPECT_EQ(text.find("/root/secret"), std::string::npos);
    EXPECT_NE(text.find('\n'), std::string::npos);  // pretty-printed for people

    // A second export goes to a new file; the first is untouched.
    auto again = diagnostics.exportDiagnostic();
    ASSERT_TRUE(waitUntil([&] { return again.isFinished(); }, 30s));
    EXPECT_EQ(savedFiles().size(), 2u);
    EXPECT_EQ(readFile(files[0]), text);
}

TEST_F(DiagnosticExportTest, unusableDownloadsFolderShowsTheFailureAndKeepsTheLastFile) {
    auto& diagnostics = exporter();
    auto first = diagnostics.exportDiagnostic();
    ASSERT_TRUE(waitUntil([&] { return first.isFinished(); }, 30s));
    const auto saved = diagnostics.diagnosticFileURL();
    ASSERT_TRUE(saved);

    // A file where the folder should be: the notice names the folder and the system's reason.
    std::filesystem::remove_all(downloads);
    std::ofstream(downloads) << "not a folder";
    auto failed = diagnostics.exportDiagnostic();
    ASSERT_TRUE(waitUntil([&] { return failed.isFinished(); }, 30s));
    EXPECT_EQ(diagnostics.diagnosticNotice(), "无法在 " + downloads + " 保存诊断日志：路径不是文件夹（ENOTDIR）。");
    EXPECT_EQ(diagnostics.diagnosticFileURL(), saved);
    EXPECT_FALSE(diagnostics.exportingDiagnostic());
}

// A fresh home has no Downloads folder: the export makes it, private, and saves there.
TEST_F(DiagnosticExportTest, aMissingDownloadsFolderIsMadePrivateAndUsed) {
    std::filesystem::remove_all(downloads);
    ::umask(0022);
    auto& diagnostics = exporter();
    auto done = diagnostics.exportDiagnostic();
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 30s));
    EXPECT_EQ(diagnostics.diagnosticNotice(), kSaved);
    struct stat st{};
    ASSERT_EQ(::lstat(downloads.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(savedFiles().size(), 1u);

    // Its parent gone too: only the last part is ever made, and the notice says what failed.
    std::filesystem::remove_all(home.path());
    auto failed = diagnostics.exportDiagnostic();
    ASSERT_TRUE(waitUntil([&] { return failed.isFinished(); }, 30s));
    EXPECT_EQ(diagnostics.diagnosticNotice(),
              "无法在 " + downloads + " 保存诊断日志：文件夹不存在且无法创建（ENOENT）。");
    EXPECT_FALSE(std::filesystem::exists(home.path()));
}

TEST_F(DiagnosticExportTest, withoutDownloadsFolderOrStateNothingHappens) {
    downloadsAnswer.reset();
    auto& diagnostics = exporter();
    EXPECT_TRUE(diagnostics.exportDiagnostic().isFinished());
    EXPECT_FALSE(diagnostics.exportingDiagnostic());
    EXPECT_FALSE(diagnostics.diagnosticNotice());

    ConnectorRuntime::Environment env;
    env.resourceFolder = [this]() -> std::optional<std::string> { return fake.resources(); };
    ConnectorRuntime fresh(std::move(env));  // never started: no state directory
    DiagnosticExport freshDiagnostics(fresh, DiagnosticExport::Environment{});
    EXPECT_TRUE(freshDiagnostics.exportDiagnostic().isFinished());
    EXPECT_TRUE(freshDiagnostics.copyUpgradeDiagnostic().isFinished());
    EXPECT_FALSE(freshDiagnostics.diagnosticNotice());
}

TEST_F(DiagnosticExportTest, copyPutsOneFilteredLineOnThePasteboard) {
    auto& diagnostics = exporter();
    auto done = diagnostics.copyUpgradeDiagnostic();
    EXPECT_EQ(diagnostics.diagnosticNotice(), "正在生成诊断…");
    ASSERT_TRUE(waitUntil([&] { return done.isFinished(); }, 30s));
    EXPECT_EQ(diagnostics.diagnosticNotice(), kCopied);
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied[0],
              R"({"installationDiagnostics":{"protocol":"vessik.mac-upgrade-lifecycle.v1"},)"
              R"("portOccupancy":{"available":true,"owners":[{"applicationName":"","canSignal":true,"pid":9,)"
              R"("port":10444,"processName":"unknown"}],"state":"occupied"},)"
              R"("upgrade":{"available":true,"targetVersion":"1.2.3","tasksActive":false}})");
}

}  // namespace
}  // namespace vessik
