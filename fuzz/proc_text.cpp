// The /proc text parsers. A process picks its own command name (spaces and ")" included), so
// stat and status text is outside input. The first byte picks the parser; the rest is the file.
#include <string>

#include "FuzzCheck.h"
#include "platform/proc/ProcText.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto text = fuzz::text(data + 1, size - 1);
    switch (data[0] % 8) {
    case 0:
        if (const auto stat = proc::parseStat(text)) fuzz::require(stat->pid > 0, "a stat record names a pid");
        break;
    case 1: (void)proc::parseStatus(text); break;
    case 2: (void)proc::parseBootTime(text); break;
    case 3: (void)proc::parseListeningTcp(text, false); break;
    case 4: (void)proc::parseListeningTcp(text, true); break;
    case 5: {
        std::size_t bytes = 0;
        for (const auto& argument : proc::splitArguments(text)) bytes += argument.size() + 1;
        fuzz::require(bytes <= text.size() + 1, "arguments come from the text");
        break;
    }
    case 6:
        if (const auto pid = proc::parsePid(text)) {
            fuzz::require(*pid > 0, "a pid is positive");
            fuzz::require(proc::parsePid(std::to_string(*pid)) == pid, "a pid reads back from its digits");
        }
        break;
    default:
        for (const auto pid : proc::parsePidList(text)) fuzz::require(pid > 0, "listed pids are positive");
        break;
    }
    return 0;
}
