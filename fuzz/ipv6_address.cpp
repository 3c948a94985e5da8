// The IPv6 candidate addresses of the pairing invitation: the canonical text of an address is
// its own canonical text.
#include "FuzzCheck.h"
#include "supervision/PublicIPv6.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto canonical = PublicIPv6::canonical(fuzz::text(data, size));
    if (!canonical) return 0;
    fuzz::require(PublicIPv6::canonical(*canonical) == canonical, "canonical text is stable");
    return 0;
}
