// The legacy service probe reads systemctl's "Key=value" answer, and the maintenance output is
// cut to a byte budget: the verdict is always one of the two a finished probe can give, and a
// cut of valid UTF-8 never ends inside a sequence.
#include "FuzzCheck.h"
#include "common/Unicode.h"
#include "supervision/LegacyService.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    const auto verdict = LegacyService::judge(input);
    fuzz::require(verdict == LegacyService::Probe::loaded || verdict == LegacyService::Probe::notLoaded,
                  "a read answer is loaded or not loaded");

    const std::size_t budget = size == 0 ? 0 : data[0] % (size + 1);
    const auto prefix = LegacyService::utf8Prefix(input, budget);
    fuzz::require(prefix.size() <= budget && input.substr(0, prefix.size()) == prefix, "the cut is a prefix");
    if (unicode::isValidUtf8(input) && prefix.size() < input.size())
        fuzz::require((static_cast<unsigned char>(input[prefix.size()]) & 0xC0) != 0x80,
                      "the cut does not split a sequence");
    return 0;
}
