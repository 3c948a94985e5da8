#include "platform/codesign/SignedBundles.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/ChildProcess.h"
#include "support/TempDir.h"

extern char** environ;

namespace vessik::test {
namespace {

std::string caFile(const char* name) { return std::string(VESSIK_TEST_CA_DIR) + "/" + name; }

void writeText(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

}  // namespace

SigningKey productTeam() { return {caFile("team.key"), caFile("team.pem")}; }
SigningKey secondTeam() { return {caFile("second-team.key"), caFile("second-team.pem")}; }
SigningKey strangerTeam() { return {caFile("stranger-team.key"), caFile("stranger-team.pem")}; }
std::string anchorPem() { return readFile(caFile("root.pem")); }
std::string strangerAnchorPem() { return readFile(caFile("stranger-root.pem")); }

int codesignTool(const std::vector<std::string>& arguments, std::string* errorOutput) {
    ChildRequest request;
    request.program = builtProgram("vessik-codesign");
    request.arguments = arguments;
    request.errorOutput = ChildRequest::ErrorOutput::capture;
    request.timeout = std::chrono::seconds(60);
    const auto result = runChild(request);
    if (errorOutput) *errorOutput = result.error;
    return result.ending == ChildResult::Ending::exited ? result.exitStatus : -1;
}

void copyProgram(const std::string& source, const std::string& destination) {
    std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing);
    ::chmod(destination.c_str(), 0755);
}

void signWith(const std::string& path, const std::string& identifier, const std::optional<SigningKey>& key) {
    std::vector<std::string> arguments{"sign", "--identifier", identifier};
    if (key) {
        arguments.insert(arguments.end(), {"--key", key->key, "--chain", key->chain});
    } else {
        arguments.push_back("--adhoc");
    }
    arguments.push_back(path);
    std::string errors;
    ASSERT_EQ(codesignTool(arguments, &errors), 0) << errors;
}

std::string infoPlist(const std::string& identifier, const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>Vessik Connector</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           identifier +
           "</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

void sealWith(const std::string& bundle, const std::optional<SigningKey>& key) {
    std::vector<std::string> arguments{"seal"};
    if (key) {
        arguments.insert(arguments.end(), {"--key", key->key, "--chain", key->chain});
    } else {
        arguments.push_back("--adhoc");
    }
    arguments.push_back(bundle);
    std::string errors;
    ASSERT_EQ(codesignTool(arguments, &errors), 0) << errors;
}

std::string makeBundle(const std::string& folder, const std::string& name, const BundleSpec& spec) {
    const std::string bundle = folder + "/" + name;
    const std::string native = bundle + "/Contents/Resources/runtime/connector/native";
    std::filesystem::create_directories(bundle + "/Contents/MacOS");
    std::filesystem::create_directories(native);
    writeText(bundle + "/Contents/Info.plist", infoPlist(spec.identifier, spec.version), 0644);
    writeText(bundle + "/" + kResource, "resource text\n", 0644);
    writeText(bundle + "/Contents/Resources/runtime/connector/peer-main.mjs", "export {};\n", 0644);
    copyProgram(spec.mainProgram, bundle + "/" + kMainExecutable);
    copyProgram("/bin/sleep", bundle + "/" + kHelper);
    signWith(bundle + "/" + kHelper, "com.tesmor.vessik.solotoken", spec.helperKey);
    std::filesystem::create_directory_symlink("runtime/connector/native", bundle + "/" + kLink);
    if (spec.seal) sealWith(bundle, spec.key);
    return bundle;
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&m_pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) m_pid = -1;
}

RunningProgram::~RunningProgram() { stop(); }

void RunningProgram::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
    m_pid = -1;
}

bool waitUntilRunning(pid_t pid, const std::string& program) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(link, error).string();
        if (!error && target.starts_with(program)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void flipByte(const std::string& path, long offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(offset, offset < 0 ? std::ios::end : std::ios::beg);
    const auto at = file.tellg();
    char byte = 0;
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    file.seekp(at);
    file.write(&byte, 1);
    ASSERT_TRUE(file.good()) << "cannot flip a byte of " << path;
}

}  // namespace vessik::test
