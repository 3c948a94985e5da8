// beaconseek: browses Bonjour for Halk accessories for four seconds and prints the usable
// IPv4 address of each as one JSON array. Reads no input and ignores its command line.
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "common/WriteAll.h"
#include "helpers/accessory/beaconseek/AvahiSearch.h"
#include "helpers/accessory/beaconseek/Browser.h"
#include "helpers/accessory/beaconseek/CandidateList.h"

using namespace vessik;
using namespace vessik::beaconseek;

namespace {

constexpr int kExitAnswered = 0;
constexpr int kExitUnavailable = 2;
constexpr std::chrono::milliseconds kSearchTime{4000};

}  // namespace

int main() {
    // A caller that stops reading must show as a failed write, not as death by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);

    Browser browser;
    {
        AvahiSearch search(browser);
        search.run(kSearchTime);
    }  // every browser and resolution stops here; late ones contribute nothing
    if (browser.failed()) {
        (void)writeAll(STDERR_FILENO, "HALK_DISCOVERY_UNAVAILABLE\n");
        return kExitUnavailable;
    }
    const auto answer = encodeCandidates(browser.finish());
    if (!answer) return kExitUnavailable;
    if (!writeAll(STDOUT_FILENO, *answer)) return kExitUnavailable;
    return kExitAnswered;
}
