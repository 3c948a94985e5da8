// Feeds arbitrary bytes to the marketplace reply decoders: the first byte picks the reply, the
// rest is the JSON text of the script's "value". A reply either decodes or fails with JsonError.
#include <cstddef>
#include <cstdint>

#include "FuzzCheck.h"
#include "marketplace/MCPMarketRecords.h"

using namespace vessik;

namespace {

void checkChoices(const std::vector<MCPMarketChoice>& choices) {
    for (const auto& choice : choices)
        fuzz::require(choice.identity() == choice.kind + ":" + std::to_string(choice.index), "choice identity");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::string_view text = fuzz::text(data + 1, size - 1);
    try {
        switch (data[0] % 4) {
        case 0:
            for (const auto& installation : MCPMarket::decodeInstallations(text))
                fuzz::require(installation.isInstalled() == (installation.status == "installed"), "status word");
            break;
        case 1:
            for (const auto& entry : MCPMarket::decodePage(text).servers) checkChoices(entry.choices);
            break;
        case 2: (void)MCPMarket::decodeAdded(text); break;
        case 3: {
            const auto update = MCPMarket::decodeUpdate(text);
            checkChoices(update.entry.choices);
            checkChoices({update.choice});
            break;
        }
        }
    } catch (const json::JsonError&) {
        return 0;
    }
    return 0;
}
