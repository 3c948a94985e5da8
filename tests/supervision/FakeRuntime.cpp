#include "supervision/FakeRuntime.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace vessik::test {

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

void writeScript(const std::string& path, const std::string& body) {
    std::ofstream(path) << body;
    ::chmod(path.c_str(), 0755);
}

// Every process a stand-in starts carries this mark in its environment, so the fixture finds the
// ones that outlive their script (a snippet's grandchild, a child of a script the watchdog ended).
constexpr char kMark[] = "VESSIK_TEST_FAKE_RUNTIME";

std::string record(const std::string& runtime, const std::string& nameExpression) {
    // The arguments file appears whole and last: a test that sees it can read everything.
    return "#!/bin/sh\nR='" + runtime + "'\nexport " + kMark + "=\"$R\"\nscript=" + nameExpression +
           "\npwd > \"$R/calls/$script.cwd\"\n"
           "printf '%s' \"${VESSIK_STATE_DIR-unset}\" > \"$R/calls/$script.statedir\"\n"
           "printf '%s\\n' \"$@\" > \"$R/calls/$script.args.part\"\n"
           "mv -f \"$R/calls/$script.args.part\" \"$R/calls/$script.args\"\n"
           "b=\"$R/behaviour/$script\"\n[ -f \"$b\" ] || exit 0\n. \"$b\"\n";
}

}  // namespace

FakeRuntime::FakeRuntime() : m_resources(m_dir.path() + "/Resources"), m_state(m_dir.path() + "/state") {
    const std::string runtimeDir = runtime();
    for (const std::string& folder :
         {m_resources, runtimeDir, runtimeDir + "/connector", runtimeDir + "/connector/native", runtimeDir + "/calls",
          runtimeDir + "/behaviour", m_resources + "/PortRecovery"})
        ::mkdir(folder.c_str(), 0700);
    writePackage(R"({"version":"1.2.3"})");
    writeScript(
        runtimeDir + "/node",
        record(runtimeDir, "$(basename \"$1\")\ncase \"$1\" in --input-type=module) script=$(basename \"${4:-inline-module}\");; esac"));
    writeScript(runtimeDir + "/connector/native/solotoken", record(runtimeDir, "solotoken"));
    writeScript(systemctl(), record(runtimeDir, "systemctl"));
}

FakeRuntime::~FakeRuntime() {
    // The stand-ins' leftovers end with the fixture; matched by the mark, never by name.
    const std::string mark = std::string(kMark) + "=" + runtime();
    for (int round = 0; round < 50; ++round) {
        bool found = false;
        for (const auto& entry : fs::directory_iterator("/proc", fs::directory_options::skip_permission_denied)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (("\0"s + environment).find("\0"s + mark + "\0"s) == std::string::npos) continue;
            found = true;
            ::kill(std::stoi(name), SIGKILL);
        }
        if (!found) return;
        std::this_thread::sleep_for(20ms);
    }
}

void FakeRuntime::behave(std::string_view script, std::string_view snippet) const {
    std::ofstream(runtime() + "/behaviour/" + std::string(script)) << snippet << "\n";
}

void FakeRuntime::removePackage() const { ::unlink((runtime() + "/connector/package.json").c_str()); }

void FakeRuntime::writePackage(std::string_view json) const {
    std::ofstream(runtime() + "/connector/package.json") << json;
}

std::string FakeRuntime::writeData(std::string_view name, std::string_view bytes) const {
    const std::string path = runtime() + "/" + std::string(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

bool FakeRuntime::called(std::string_view script) const {
    return ::access((runtime() + "/calls/" + std::string(script) + ".args").c_str(), F_OK) == 0;
}

std::vector<std::string> FakeRuntime::arguments(std::string_view script) const {
    std::ifstream in(runtime() + "/calls/" + std::string(script) + ".args");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string FakeRuntime::workingDirectory(std::string_view script) const {
    std::ifstream in(runtime() + "/calls/" + std::string(script) + ".cwd");
    std::string line;
    std::getline(in, line);
    return line;
}

std::string FakeRuntime::stateDirVariable(std::string_view script) const {
    std::ifstream in(runtime() + "/calls/" + std::string(script) + ".statedir");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vessik::test
