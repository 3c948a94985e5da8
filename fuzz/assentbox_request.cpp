// assentbox's request file: any bytes are either refused or give a deadline within the next
// minute and the two non-empty texts of the consent window.
#include <string>

#include "FuzzCheck.h"
#include "helpers/accessory/assentbox/OwnerConsentRequest.h"

using namespace vessik;

namespace {

const std::string kNonce = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr int64_t kNow = 1'800'000'000'000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto text = fuzz::text(data, size);
    const auto request = assentbox::validateRequest(text, kNonce, kNow);
    if (!request) return 0;
    fuzz::require(request->deadlineMs > kNow, "the deadline lies ahead");
    fuzz::require(request->deadlineMs - kNow <= assentbox::kLongestWaitMs, "the deadline lies within a minute");
    fuzz::require(!request->prompt.title.empty() && !request->prompt.details.empty(), "both texts are set");
    // A request the unique-key parser accepts reads the same with the ordinary parser.
    fuzz::require(json::parseUniqueKeys(text) == json::parse(text), "both parsers agree on an accepted text");
    return 0;
}
