#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "companion/ledger/P256PublicKey.h"

namespace vessik {

// Public keys parsed once per distinct SubjectPublicKeyInfo. One verification fills one cache;
// its verified state keeps a copy, so the next incremental run parses no key it has already seen.
// Not shared between threads while it is filled.
class P256KeyCache {
public:
    // A ledger names a few devices; past this many keys new ones are parsed but not kept.
    static constexpr std::size_t kMaximumKeys = 64;

    // The key of `spkiDer`; throws CryptoError(invalidKey) as P256PublicKey::fromDer does, and
    // keeps nothing for a key that does not parse.
    std::shared_ptr<const P256PublicKey> key(std::string_view spkiDer);
    // The same for base64 text; nothing for text that is not base64.
    std::shared_ptr<const P256PublicKey> keyFromBase64(std::string_view spkiBase64);

    std::size_t size() const { return m_keys.size(); }

private:
    std::map<std::string, std::shared_ptr<const P256PublicKey>, std::less<>> m_keys;
};

}  // namespace vessik
