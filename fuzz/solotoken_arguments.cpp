// solotoken is started by the application with words it builds from paths on this machine. The
// input split at NUL bytes is its command line: parsing never crashes, and an accepted command
// line is "<lockFile> <program> <argument> [<argument> ...]" with both paths absolute, every
// word kept exactly and in order.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "helpers/guards/solotoken/LaunchRequest.h"

using namespace vessik;
using namespace vessik::solotoken;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto bytes = fuzz::text(data, size);
    std::vector<std::string> words{"solotoken"};
    std::size_t start = 0;
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        if (at == bytes.size() || bytes[at] == '\0') {
            words.emplace_back(bytes.substr(start, at - start));
            start = at + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(words.size());

    const auto request = LaunchRequest::parse(argc, argv.data());
    const bool shaped = argc >= 4 && words[1].starts_with('/') && words[2].starts_with('/');
    fuzz::require(request.has_value() == shaped, "accepted exactly when two absolute paths and an argument");
    if (!request) return 0;
    fuzz::require(request->lockPath == words[1], "the lock path is the first word");
    fuzz::require(request->program == words[2], "the program is the second word");
    fuzz::require(!request->arguments.empty(), "at least one argument");
    fuzz::require(request->arguments == std::vector<std::string>(words.begin() + 3, words.end()),
                  "the arguments are the remaining words, in order");
    return 0;
}
