// devicevault: reads one accessory device record from the keychain, or replaces it by
// compare-and-set under the caller's lock file, confirming every write by reading it back.
#include <unistd.h>

#include "common/OneShotAnswer.h"
#include "common/ReadLimited.h"
#include "helpers/accessory/devicevault/DeviceRecord.h"
#include "helpers/accessory/devicevault/LockPrivateFile.h"
#include "platform/keychain/SecretServiceStore.h"

using namespace vessik;
using namespace vessik::devicevault;

namespace {

constexpr int kExitUnavailable = 2;  // every failure, whatever its cause

// The one failure of every cause; never printed but as the failure answer.
struct Unavailable {};

template <class T>
T need(std::optional<T> value) {
    if (!value) throw Unavailable{};
    return std::move(*value);
}

std::string run(int argc, char** argv) {
    if (argc != 2) throw Unavailable{};
    const auto input = need(readAtMost(STDIN_FILENO, kMaximumData));
    const auto request = need(parseRequest(input));
    const UniqueFd lock = need(lockPrivateFile(argv[1]));

    auto opened = keychain::SecretServiceStore::open();
    if (!opened) throw Unavailable{};
    keychain::SecretStore& store = *opened.value();
    const auto current = [&]() -> std::optional<Record> {
        const auto data = store.lookup(kService, request.account);
        if (!data) throw Unavailable{};
        if (!data.value()) return std::nullopt;
        return need(recordFromData(*data.value()));
    };

    if (request.operation == Operation::read) return readReply(current());

    // The store's own lock as well: our caller's lock file covers only runs that name it.
    const auto storeLock = need(keychain::SecretStoreLock::acquire());
    const auto present = current();
    const auto target = need(casTarget(request));
    if ((present ? present->revision : 0) != target.expectedRevision) return storedReply(false);
    const std::string data = recordData(target.next);
    const auto written = present ? store.update(storeLock, kService, request.account, data)
                                 : store.add(storeLock, kService, request.account, data);
    if (!written) throw Unavailable{};
    if (current() != target.next) throw Unavailable{};
    return storedReply(true);
}

}  // namespace

int main(int argc, char** argv) {
    return answerOnce([&]() -> std::optional<std::string> { return run(argc, argv); },
                      {STDERR_FILENO, "HALK_PROTECTED_STORAGE_UNAVAILABLE\n", kExitUnavailable});
}
