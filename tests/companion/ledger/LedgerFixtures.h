#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"
#include "companion/ledger/P256SigningKey.h"

namespace vessik::test {

// A fixture written by fixtures/generate.mjs (node's crypto, not our writer).
json::Json ledgerFixture(std::string_view name);

// What a reader did: "ok", "invalid", "fork", "notWriter", "eggResidenceLocked" (QuibLedgerError),
// "keyParse" or "signatureParse" (CryptoError), "decode" (json::JsonError) or "other: ...".
std::string verdictOf(const std::function<void()>& read);

std::string fromBase64(std::string_view text);

// A throwaway test key of a fixture's "keys" table, imported from its private scalar.
P256SigningKey fixtureKey(const json::Json& fixture, const std::string& name);

}  // namespace vessik::test
