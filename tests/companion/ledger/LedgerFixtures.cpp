#include "LedgerFixtures.h"

#include <gtest/gtest.h>

#include "common/Encoding.h"
#include "companion/ledger/CryptoError.h"
#include "companion/ledger/QuibLedgerError.h"
#include "support/TempDir.h"

namespace vessik::test {

json::Json ledgerFixture(std::string_view name) {
    return json::parse(readFile(std::string(VESSIK_LEDGER_FIXTURES) + "/" + std::string(name)));
}

std::string verdictOf(const std::function<void()>& read) {
    try {
        read();
        return "ok";
    } catch (const QuibLedgerError& error) {
        switch (error.code()) {
        case QuibLedgerError::Code::invalid: return "invalid";
        case QuibLedgerError::Code::fork: return "fork";
        case QuibLedgerError::Code::notWriter: return "notWriter";
        case QuibLedgerError::Code::eggResidenceLocked: return "eggResidenceLocked";
        }
    } catch (const CryptoError& error) {
        switch (error.kind()) {
        case CryptoError::Kind::invalidKey: return "keyParse";
        case CryptoError::Kind::invalidSignature: return "signatureParse";
        default: return std::string("other: ") + error.what();
        }
    } catch (const json::JsonError&) {
        return "decode";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "other";
}

std::string fromBase64(std::string_view text) {
    auto bytes = encoding::base64Decode(text);
    if (!bytes) ADD_FAILURE() << "fixture holds text that is not base64";
    return bytes.value_or("");
}

P256SigningKey fixtureKey(const json::Json& fixture, const std::string& name) {
    const auto scalar =
        encoding::hexDecode(fixture.at("keys").at(name).at("testOnlyPrivateScalarHex").get<std::string>());
    if (!scalar) throw std::runtime_error("fixture key is not hexadecimal");
    return P256SigningKey::fromPrivateScalar(*scalar);
}

}  // namespace vessik::test
