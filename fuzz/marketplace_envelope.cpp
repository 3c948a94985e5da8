// Feeds arbitrary bytes to the judgement of one marketplace script run: the first byte sets the
// exit status and the limit flags, the rest is standard output and standard error split at the
// first NUL. A success always carries one JSON value; a failure always a code.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "common/StrictJson.h"
#include "marketplace/MarketplaceScript.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view rest = fuzz::text(data + 1, size - 1);
    const auto split = rest.find('\0');
    ChildResult result;
    result.ending = ChildResult::Ending::exited;
    result.exitStatus = data[0] & 0x3;
    result.outputOverflowed = (data[0] & 0x4) != 0;
    result.errorOverflowed = (data[0] & 0x8) != 0;
    result.timedOut = (data[0] & 0x10) != 0;
    result.output = std::string(rest.substr(0, split));
    if (split != std::string_view::npos) result.error = std::string(rest.substr(split + 1));

    const auto outcome = MarketplaceScript::judge(result);
    if (outcome.ok) {
        fuzz::require(result.exitStatus == 0 && !result.outputOverflowed && !result.timedOut, "success only on a clean exit");
        try {
            (void)json::parse(outcome.value);
        } catch (const json::JsonError&) {
            fuzz::broken("the value is one JSON text");
        }
    } else {
        fuzz::require(!outcome.code.empty(), "a failure has a code");
    }
    const auto code = MarketplaceScript::reportedCode(result.error);
    (void)code;
    return 0;
}
