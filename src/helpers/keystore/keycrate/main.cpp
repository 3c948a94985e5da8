// keycrate: reads the 32-byte backup key of one slot, or stores it once and never replaces it.
#include <unistd.h>

#include "common/OneShotAnswer.h"
#include "common/ReadLimited.h"
#include "helpers/keystore/KeySlots.h"
#include "helpers/keystore/keycrate/CrateRequest.h"
#include "platform/keychain/SecretServiceStore.h"

using namespace vessik;
using namespace vessik::keycrate;

namespace {

constexpr int kExitUnavailable = 2;  // every failure, whatever its cause

// The reply on success; nullopt for every failure.
std::optional<std::string> run() {
    const auto input = readAtMost(STDIN_FILENO, kMaximumRequest);
    if (!input) return std::nullopt;
    const auto request = parseRequest(*input);
    if (!request) return std::nullopt;
    std::optional<std::string> key;
    if (request->operation == Operation::put) {
        if (!request->value || !(key = decodeKey(*request->value))) return std::nullopt;
    }

    auto store = keychain::SecretServiceStore::open();
    if (!store) return std::nullopt;
    if (request->operation == Operation::read) {
        const auto stored = store.value()->lookup(keystore::kService, request->slot);
        if (!stored) return std::nullopt;
        return valueReply(stored.value());
    }

    // Held from the lookup to the add: a second run putting the same slot sees this one's item.
    const auto lock = keychain::SecretStoreLock::acquire();
    if (!lock) return std::nullopt;
    const auto stored = store.value()->lookup(keystore::kService, request->slot);
    if (!stored) return std::nullopt;
    if (stored.value()) {
        // A slot is written once: the same bytes again are harmless, different bytes fail.
        if (*stored.value() != *key) return std::nullopt;
        return std::string(kStoredReply);
    }
    if (!store.value()->add(*lock, keystore::kService, request->slot, *key)) return std::nullopt;
    return std::string(kStoredReply);
}

}  // namespace

int main() {
    return answerOnce(run, {STDERR_FILENO, "BACKUP_SECURE_STORE_UNAVAILABLE\n", kExitUnavailable});
}
