#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Signed files, bundles and running processes made by the build's signing tool in a test's
// temporary folder, with the build's throwaway test CA.
namespace vessik::test {

struct SigningKey {
    std::string key;    // PEM private key
    std::string chain;  // PEM certificate chain
};

SigningKey productTeam();   // the build's team
SigningKey secondTeam();    // the same anchor, another team
SigningKey strangerTeam();  // another anchor, a leaf that claims the product team
std::string anchorPem();    // the build's anchor
std::string strangerAnchorPem();

// Runs build/bin/vessik-codesign; returns its exit status (-1 when it did not run normally).
int codesignTool(const std::vector<std::string>& arguments, std::string* errorOutput = nullptr);

// Copies `source` (a system program) to `destination` with mode 0755.
void copyProgram(const std::string& source, const std::string& destination);
// Signs with `key`, or ad hoc without one; fails the test when the tool fails.
void signWith(const std::string& path, const std::string& identifier, const std::optional<SigningKey>& key);

struct BundleSpec {
    std::string identifier = "com.tesmor.vessik.connector";
    std::string version = "12";
    std::optional<SigningKey> key = productTeam();  // nullopt: ad hoc
    std::optional<SigningKey> helperKey = productTeam();
    bool seal = true;
    std::string mainProgram = "/bin/sleep";  // copied as the main executable
};

// "<folder>/<name>": Info.plist, Contents/MacOS/Vessik Connector (a copy of sleep), a text
// resource, a script, a signed helper in Resources/runtime/connector/native and a relative
// symbolic link to it; then sealed by the tool.
std::string makeBundle(const std::string& folder, const std::string& name, const BundleSpec& spec = {});
void sealWith(const std::string& bundle, const std::optional<SigningKey>& key);
std::string infoPlist(const std::string& identifier, const std::string& version);

inline constexpr const char* kMainExecutable = "Contents/MacOS/Vessik Connector";
inline constexpr const char* kHelper = "Contents/Resources/runtime/connector/native/solotoken";
inline constexpr const char* kResource = "Contents/Resources/notes.txt";
inline constexpr const char* kLink = "Contents/Resources/current";

// A started program that is killed and reaped at the end of the scope.
class RunningProgram {
public:
    RunningProgram(const std::string& program, const std::vector<std::string>& arguments);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    pid_t pid() const { return m_pid; }
    // Kills and reaps now.
    void stop();

private:
    pid_t m_pid = -1;
};

// Waits until the process has executed `program` (its exe link names it, possibly deleted).
bool waitUntilRunning(pid_t pid, const std::string& program);

// Flips one byte of the file at `offset` (from the end when negative).
void flipByte(const std::string& path, long offset);

}  // namespace vessik::test
