#include "companion/ledger/P256KeyCache.h"

#include "common/Encoding.h"

namespace vessik {

std::shared_ptr<const P256PublicKey> P256KeyCache::key(std::string_view spkiDer) {
    if (const auto found = m_keys.find(spkiDer); found != m_keys.end()) return found->second;
    auto parsed = std::make_shared<const P256PublicKey>(P256PublicKey::fromDer(spkiDer));
    if (m_keys.size() < kMaximumKeys) m_keys.emplace(std::string(spkiDer), parsed);
    return parsed;
}

std::shared_ptr<const P256PublicKey> P256KeyCache::keyFromBase64(std::string_view spkiBase64) {
    const auto bytes = encoding::base64Decode(spkiBase64);
    if (!bytes) return nullptr;
    return key(*bytes);
}

}  // namespace vessik
