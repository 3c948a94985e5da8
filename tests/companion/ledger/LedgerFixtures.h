#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/StrictJson.h"

namespace vessik::test {

// A fixture written by fixtures/generate.mjs (node's crypto, not our writer).
json::Json ledgerFixture(std::string_view name);

// What a reader did: "ok", "invalid", "fork", "notWriter", "eggResidenceLocked" (QuibLedgerError),
// "keyParse" or "signatureParse" (CryptoError), "decode" (json::JsonError) or "other: ...".
std::string verdictOf(const std::function<void()>& read);

std::string fromBase64(std::string_view text);

}  // namespace vessik::test
