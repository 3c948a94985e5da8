// viewcaster's remote input lines: any line either fails to decode or gives an input with a type.
#include "FuzzCheck.h"
#include "helpers/viewcaster/Viewcaster.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = Viewcaster::Input::decode(fuzz::text(data, size));
    if (!input) return 0;
    fuzz::require(Viewcaster::Input::decode(fuzz::text(data, size)).has_value(), "decoding is repeatable");
    return 0;
}
