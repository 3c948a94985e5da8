#pragma once

#include <string>
#include <vector>

#include "support/TempDir.h"

// A resources folder whose "runtime/node" runs "runtime/bin/mcp-marketplace.mjs" as a shell
// script that the test writes, and records each run's arguments and request.
namespace vessik::test {

class FakeMarketplace {
public:
    FakeMarketplace();

    const std::string& resources() const { return m_resources; }
    std::string runtime() const { return m_resources + "/runtime"; }
    // The script's body: a shell script with the run's standard input, output and error.
    void script(const std::string& body) const;
    // A script that answers each operation word with its own shell snippet, and fails others.
    void answers(const std::vector<std::pair<std::string, std::string>>& byOperation) const;

    int runs() const;
    std::vector<std::string> lastArguments() const;
    std::string lastRequest() const;

private:
    TempDir m_folder;
    std::string m_resources;
};

// `printf` of one success envelope around the JSON text `value`.
std::string succeed(const std::string& value);
// A failure report with `code` and exit status 1.
std::string report(const std::string& code);

}  // namespace vessik::test
