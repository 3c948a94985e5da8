// keycensus: lists the backup key slots below one account prefix, without reading any key.
#include <unistd.h>

#include "common/OneShotAnswer.h"
#include "common/ReadLimited.h"
#include "helpers/keystore/KeySlots.h"
#include "helpers/keystore/keycensus/CensusRequest.h"
#include "platform/keychain/SecretServiceStore.h"

using namespace vessik;
using namespace vessik::keycensus;

namespace {

constexpr int kExitUnavailable = 1;  // every failure, answered on standard output

std::optional<std::string> run() {
    const auto input = readAtMost(STDIN_FILENO, kMaximumRequest);
    if (!input) return std::nullopt;
    const auto prefix = parseRequest(*input);
    if (!prefix) return std::nullopt;
    auto store = keychain::SecretServiceStore::open();
    if (!store) return std::nullopt;
    // The budget counts every item of the service, whatever its account.
    const auto accounts = store.value()->accounts(keystore::kService, kMaximumItems);
    if (!accounts) return std::nullopt;
    const auto slots = slotsBelow(accounts.value(), *prefix);
    if (!slots) return std::nullopt;
    return slotsReply(*slots);
}

}  // namespace

int main() { return answerOnce(run, {STDOUT_FILENO, kFailureReply, kExitUnavailable}); }
