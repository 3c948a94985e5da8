#include "common/Sha256.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "common/Encoding.h"

namespace vessik {

void Sha256::ContextFree::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256: cannot initialise the digest");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
    if (m_finished) throw std::logic_error("SHA-256: update after finish");
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1)
        throw std::runtime_error("SHA-256: update failed");
}

Sha256Digest Sha256::finish() {
    if (m_finished) throw std::logic_error("SHA-256: finished twice");
    m_finished = true;
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("SHA-256: finish failed");
    return digest;
}

Sha256Digest Sha256::digest(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

std::string Sha256::hex(std::string_view bytes) { return toHex(digest(bytes)); }

std::string toHex(const Sha256Digest& digest) {
    return encoding::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace vessik
