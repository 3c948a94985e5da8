// viewcaster's command line, as the runtime passes it: NUL-separated arguments. Any arguments
// either have no result or one whose numbers read back from their decimal text.
#include <algorithm>
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "helpers/viewcaster/StreamCommandLine.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    std::vector<std::string> args;
    std::size_t at = 0;
    while (at <= text.size()) {
        const auto end = std::min(text.find('\0', at), text.size());
        args.emplace_back(text.substr(at, end - at));
        at = end + 1;
    }
    (void)StreamCommandLine::parse(args);
    for (const auto& arg : args) {
        if (const auto v = parseInt64(arg)) fuzz::require(parseInt64(std::to_string(*v)) == v, "int64 reads back");
        if (const auto v = parseInt32(arg)) fuzz::require(parseInt32(std::to_string(*v)) == v, "int32 reads back");
        if (const auto v = parseUInt32(arg)) fuzz::require(parseUInt32(std::to_string(*v)) == v, "uint32 reads back");
    }
    return 0;
}
