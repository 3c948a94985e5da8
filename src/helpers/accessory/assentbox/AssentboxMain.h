#pragma once

#include <functional>

namespace vessik::assentbox {

class ConsoleProbe;
struct ConsentLayout;

// What differs between the shipped program and its test variant; the shipped program passes
// the logind probe and nothing else.
struct AssentboxSeams {
    const ConsoleProbe* console = nullptr;
    bool trustSyntheticClicks = false;
    std::function<void(const ConsentLayout&)> shown;
};

// The whole program: start-up checks, then the consent window until one choice is emitted.
int assentboxMain(int argc, char** argv, const AssentboxSeams& seams);

}  // namespace vessik::assentbox
