#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/TempDir.h"

// A resources folder whose runtime "node" (and solotoken, and systemctl) are shell scripts: each
// call is recorded under calls/, and what the script then does is a shell snippet the test
// writes under behaviour/, named after the script it stands for.
namespace vessik::test {

class FakeRuntime {
public:
    FakeRuntime();
    // Ends whatever the stand-ins started that is still running.
    ~FakeRuntime();
    FakeRuntime(const FakeRuntime&) = delete;
    FakeRuntime& operator=(const FakeRuntime&) = delete;

    const std::string& resources() const { return m_resources; }
    std::string runtime() const { return m_resources + "/runtime"; }
    std::string stateDirectory() const { return m_state; }
    std::string systemctl() const { return m_dir.path() + "/systemctl"; }

    // What the stand-in for `script` does: a shell snippet run in place of it.
    void behave(std::string_view script, std::string_view snippet) const;
    void removePackage() const;
    void writePackage(std::string_view json) const;
    // A file the snippets can read as "$R/<name>".
    std::string writeData(std::string_view name, std::string_view bytes) const;

    bool called(std::string_view script) const;
    std::vector<std::string> arguments(std::string_view script) const;  // argv[1...] of the last call
    std::string workingDirectory(std::string_view script) const;
    std::string stateDirVariable(std::string_view script) const;  // "unset" when not set

private:
    TempDir m_dir;
    std::string m_resources;
    std::string m_state;
};

}  // namespace vessik::test
