// sockpeek's command line comes from the port-recovery script, which copies pids and start
// times out of its own files. The number reader never crashes, agrees with the C library on
// every value it accepts, and never accepts a sign, a stray byte or an overflow.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "helpers/guards/sockpeek/Arguments.h"

using namespace vessik::sockpeek;

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The whole input as one number, compared with strtoull where the text has no NUL.
    const auto number = parseNumber(bytes);
    if (number && bytes.find('\0') == std::string::npos) {
        errno = 0;
        char* end = nullptr;
        const unsigned long long reference = std::strtoull(bytes.c_str(), &end, 10);
        require(errno == 0 && *end == '\0' && reference == *number);
        require(bytes.find('-') == std::string::npos);
    }

    // The input split at NUL bytes as a command line.
    std::vector<std::string> words{"sockpeek"};
    std::size_t start = 0;
    for (std::size_t at = 0; at <= bytes.size(); ++at) {
        if (at == bytes.size() || bytes[at] == '\0') {
            words.push_back(bytes.substr(start, at - start));
            start = at + 1;
        }
    }
    std::vector<const char*> argv;
    for (const auto& word : words) argv.push_back(word.c_str());
    argv.push_back(nullptr);
    const auto arguments = parseArguments(static_cast<int>(words.size()), argv.data());
    if (arguments) {
        require(words.size() == 3 || words.size() == 7);
        require(arguments->pid >= 2 && arguments->port >= 1);
        require((words.size() == 3) == (arguments->action == Action::none));
    }
    return 0;
}
