/*
 * Builds a throwaway resources folder in which "node" is a shell script, so that marketplace code
 * can be tested without a real Node. Each run saves its arguments and standard input to files,
 * adds a line to a counter file and then hands over to the script the test wrote; the accessors
 * read those files back. succeed() and report() make the shell snippets that answers() sorts by
 * operation.
 */
#include "marketplace/FakeMarketplace.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vessik::test {

namespace {

// Single quotes cannot be escaped inside single quotes, so each one closes the string, adds \' and
// opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string readOrEmpty(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

}  // namespace

FakeMarketplace::FakeMarketplace() : m_resources(m_folder.path() + "/Resources") {
    std::filesystem::create_directories(runtime() + "/bin");
    // Each run leaves its arguments (NUL-separated) and its request, then counts itself.
    const std::string node =
        "#!/bin/sh\n"
        "here=$(dirname \"$0\")\n"
        "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$here/arguments\"\n"
        "cat > \"$here/request\"\n"
        "echo x >> \"$here/runs\"\n"
        "shift_script=$1; shift\n"
        "exec /bin/sh \"$shift_script\" \"$@\" < \"$here/request\"\n";
    std::ofstream(runtime() + "/node") << node;
    ::chmod((runtime() + "/node").c_str(), 0755);
    // Until a test sets its own script, every run fails with status 1.
    script("exit 1\n");
}

void FakeMarketplace::script(const std::string& body) const {
    std::ofstream(runtime() + "/bin/mcp-marketplace.mjs") << body;
}

void FakeMarketplace::answers(const std::vector<std::pair<std::string, std::string>>& byOperation) const {
    std::string body = "case \"$1\" in\n";
    for (const auto& [operation, snippet] : byOperation) body += operation + ") " + snippet + " ;;\n";
    body += "*) " + report("TEST_UNEXPECTED_OPERATION") + " ;;\nesac\n";
    script(body);
}

int FakeMarketplace::runs() const {
    // A missing file reads as empty, so the count is 0 before the first run.
    const std::string text = readOrEmpty(runtime() + "/runs");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> FakeMarketplace::lastArguments() const {
    const std::string text = readOrEmpty(runtime() + "/arguments");
    std::vector<std::string> words;
    std::string::size_type start = 0;
    // Every argument ends with a NUL, so empty ones survive. The first word is the script's path,
    // because the arguments are saved before the shift.
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string FakeMarketplace::lastRequest() const { return readOrEmpty(runtime() + "/request"); }

std::string succeed(const std::string& value) {
    return "printf '%s' " + shellQuoted("{\"ok\":true,\"value\":" + value + "}");
}

std::string report(const std::string& code) {
    return "printf '%s' " + shellQuoted("{\"code\":\"" + code + "\"}") + " >&2; exit 1";
}

}  // namespace vessik::test
