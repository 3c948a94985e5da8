#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace vessik {

using Sha256Digest = std::array<uint8_t, 32>;

// SHA-256 over OpenSSL's EVP interface; feed bytes in pieces, then finish once.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    Sha256Digest finish();

    static Sha256Digest digest(std::string_view bytes);
    // 64 lower-case hexadecimal characters.
    static std::string hex(std::string_view bytes);

private:
    struct ContextFree {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, ContextFree> m_context;
    bool m_finished = false;
};

std::string toHex(const Sha256Digest& digest);

}  // namespace vessik
