// Codex's shared-input settings and its desktop entry: an accepted answer always names an
// absolute home and a ws:// server, and the entry's program is never empty.
#include "FuzzCheck.h"
#include "supervision/SharedCodex.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto input = fuzz::text(data, size);
    if (const auto settings = SharedCodex::decode(input)) {
        fuzz::require(settings->codexHome.starts_with('/'), "the home is absolute");
        fuzz::require(settings->url.starts_with("ws://"), "the server is a ws:// address");
    }
    if (const auto program = SharedCodex::execProgram(input)) {
        fuzz::require(!program->empty(), "a program has a name");
    }
    return 0;
}
