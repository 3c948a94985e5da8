// The window accessibility sharing's standard input, fed in the pieces the reads happen to
// make: the first byte chooses the piece size. Whatever is split must not depend on how the
// bytes arrived, and nothing ever waits beyond the pending limit.
#include "FuzzCheck.h"
#include "helpers/viewcaster/WindowAXInput.h"

using namespace vessik;

namespace {

struct Outcome {
    std::vector<std::string> commands;
    bool end = false;
};

Outcome feedInPieces(std::string_view bytes, std::size_t piece) {
    WindowAXInput input;
    Outcome outcome;
    for (std::size_t at = 0; at < bytes.size() && !outcome.end; at += piece) {
        const auto chunk = bytes.substr(at, piece);
        auto result = input.feed(std::span<const char>(chunk.data(), chunk.size()));
        for (const auto& command : result.commands) {
            fuzz::require(command.is_object(), "every command is an object");
            outcome.commands.push_back(command.dump());
        }
        outcome.end = result.end;
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const auto bytes = fuzz::text(data + 1, size - 1);
    const auto whole = feedInPieces(bytes, bytes.size() + 1);
    const auto pieces = feedInPieces(bytes, piece);
    // Pieces can only reach the pending limit where the whole input would not (an overlong
    // line split into reads): the commands before the end agree.
    if (!whole.end && !pieces.end) {
        fuzz::require(whole.commands == pieces.commands, "the split does not depend on the reads");
    }
    if (bytes.size() <= WindowAXInput::kMaxPending) {
        fuzz::require(whole.end == pieces.end, "the end does not depend on the reads below the limit");
    }
    return 0;
}
