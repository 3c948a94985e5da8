#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "companion/ledger/QuibResidenceLedger.h"
#include "companion/ledger/QuibResidenceLedgerVerified.h"

namespace vessik {

// The runtime's local replica of the companion, "quib-v1/state.json" below the state directory:
// untrusted input, opened without following links, required to be the user's own and private,
// copied into a nameless private file, checked unchanged after the copy, and only then decoded
// from a read-only mapping of the copy and verified from the ledger's genesis.
class ConnectorQuibReplica {
public:
    static constexpr const char* kFile = "quib-v1/state.json";
    // Larger replicas are refused before anything is copied.
    static constexpr std::size_t kMaximumBytes = 64 * 1024 * 1024;

    struct Snapshot {
        std::string identityPayload;  // the certificate's signed bytes
        QuibResidenceLedger ledger;
        QuibResidenceLedger::Verified verified;
    };

    class Failure : public std::exception {
    public:
        enum class Code : int { unsafeFile = 0, oversized = 1, invalid = 2, wrongHost = 3 };
        explicit Failure(Code code) noexcept : m_code(code) {}
        Code code() const noexcept { return m_code; }
        // "ConnectorQuibReplica.Failure.unsafeFile" and so on.
        const char* what() const noexcept override;

    private:
        Code m_code;
    };

    // `read` on a worker thread. A Failure passes unchanged; every other error (decoding, key,
    // signature, ledger) becomes Failure(invalid). No snapshot when there is no replica yet or
    // it holds no companion.
    static QCoro::Task<std::optional<Snapshot>> load(std::string directory, std::string hostID, std::string hostKey);

    // The whole reading and verification; blocks, never on the main thread. Throws Failure,
    // json::JsonError, CryptoError or QuibLedgerError. `afterCopy` runs between the copy and the
    // second inspection of the file (tests change the file there).
    static std::optional<Snapshot> read(const std::string& directory, const std::string& hostID,
                                        const std::string& hostKey, const std::function<void()>& afterCopy = {});
    // Steps after the copy: decoding and verification of the replica's bytes.
    static std::optional<Snapshot> decode(std::string_view bytes, const std::string& hostID,
                                          const std::string& hostKey);
};

}  // namespace vessik
