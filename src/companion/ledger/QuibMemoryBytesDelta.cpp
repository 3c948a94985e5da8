#include "companion/ledger/QuibMemoryBytesDelta.h"

#include <memory>

#include <openssl/evp.h>

#include "common/Encoding.h"
#include "companion/ledger/LedgerJson.h"
#include "companion/ledger/QuibLedgerBlob.h"
#include "companion/ledger/QuibLedgerError.h"

namespace vessik {

namespace {

// A running SHA-256 whose state can be copied, so each cut candidate costs only its tail.
class RunningHash {
public:
    RunningHash() : m_context(EVP_MD_CTX_new()) {
        if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) m_context.reset();
    }
    bool ok() const { return m_context != nullptr; }
    bool update(std::string_view bytes) { return EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) == 1; }
    // The hex digest of everything fed so far followed by `tail`; the running state is kept.
    std::optional<std::string> finishedWith(std::string_view tail) const {
        std::unique_ptr<EVP_MD_CTX, FreeContext> copy(EVP_MD_CTX_new());
        if (!copy || EVP_MD_CTX_copy_ex(copy.get(), m_context.get()) != 1) return std::nullopt;
        if (EVP_DigestUpdate(copy.get(), tail.data(), tail.size()) != 1) return std::nullopt;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(copy.get(), digest, &length) != 1) return std::nullopt;
        return encoding::hexEncode(std::string_view(reinterpret_cast<const char*>(digest), length));
    }

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> m_context;
};

struct TopLevelLayout {
    std::optional<std::size_t> firstElement;
    std::vector<std::size_t> commas;
    std::size_t closing = 0;
};

// Finds the top-level array's first element, its commas and its closing bracket without
// parsing; brackets and commas inside strings are not structure.
std::optional<TopLevelLayout> scanTopLevel(std::string_view target) {
    TopLevelLayout layout;
    int64_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t offset = 0; offset < target.size(); ++offset) {
        const char byte = target[offset];
        if (inString) {
            if (escaped) escaped = false;
            else if (byte == '\\') escaped = true;
            else if (byte == '"') inString = false;
            continue;
        }
        switch (byte) {
        case '"': inString = true; break;
        case '[':
        case '{':
            if (depth == 1 && !layout.firstElement) layout.firstElement = offset;
            ++depth;
            break;
        case ',':
            if (depth == 1) layout.commas.push_back(offset);
            break;
        case ']':
        case '}':
            if (depth != 1) {
                --depth;
                break;
            }
            if (byte == '}') return std::nullopt;
            layout.closing = offset;
            return layout;
        default: break;
        }
    }
    return std::nullopt;
}

bool isJsonObject(std::string_view bytes) {
    try {
        return json::parse(bytes).is_object();
    } catch (const json::JsonError&) {
        return false;
    }
}

[[noreturn]] void fail() { throw QuibLedgerError::invalid(); }

}  // namespace

bool QuibMemoryBytesDelta::isMemoriesDocument(std::string_view bytes) {
    try {
        const json::Json document = json::parse(bytes);
        if (!document.is_array()) return false;
        for (const auto& element : document)
            if (!element.is_object()) return false;
        return true;
    } catch (const json::JsonError&) {
        return false;
    }
}

std::optional<QuibMemoryBytesDelta> QuibMemoryBytesDelta::make(std::string_view target, std::string_view baseHash) {
    if (!ledgerjson::isHashText(baseHash)) return std::nullopt;
    if (!isMemoriesDocument(target)) return std::nullopt;
    const std::string targetHash = QuibLedgerBlob::hash(target);
    const auto targetBytes = static_cast<int64_t>(target.size());
    if (targetHash == baseHash)
        return QuibMemoryBytesDelta{std::string(tag), std::string(baseHash), targetHash, targetBytes, 0, "",
                                    targetBytes};

    const auto layout = scanTopLevel(target);
    if (!layout) return std::nullopt;
    std::vector<std::size_t> candidates;
    candidates.push_back(layout->firstElement.value_or(layout->closing));
    candidates.insert(candidates.end(), layout->commas.begin(), layout->commas.end());
    candidates.push_back(layout->closing);

    const std::string_view tail = target.substr(layout->closing);
    RunningHash running;
    if (!running.ok()) return std::nullopt;
    std::size_t fed = 0;
    for (const std::size_t candidate : candidates) {
        if (!running.update(target.substr(fed, candidate - fed))) return std::nullopt;
        fed = candidate;
        const auto digest = running.finishedWith(tail);
        if (!digest) return std::nullopt;
        if (*digest != baseHash) continue;
        return QuibMemoryBytesDelta{std::string(tag),
                                    std::string(baseHash),
                                    targetHash,
                                    static_cast<int64_t>(candidate),
                                    static_cast<int64_t>(tail.size()),
                                    encoding::base64Encode(target.substr(candidate, layout->closing - candidate)),
                                    targetBytes};
    }
    return std::nullopt;
}

std::string QuibMemoryBytesDelta::resolve(std::string_view base) const {
    if (protocolName != tag) fail();
    if (!ledgerjson::isHashText(baseHash) || !ledgerjson::isHashText(targetHash)) fail();
    if (!isMemoriesDocument(base)) fail();
    if (QuibLedgerBlob::hash(base) != baseHash) fail();
    const auto baseLength = static_cast<int64_t>(base.size());
    if (targetBytes < 0) fail();
    if (prefixBytes < 0 || prefixBytes > baseLength || suffixBytes < 0 || suffixBytes > baseLength) fail();
    if (baseLength - suffixBytes < prefixBytes) fail();
    const auto insert = encoding::base64Decode(insertB64);
    if (!insert || encoding::base64Encode(*insert) != insertB64) fail();
    if (targetBytes < prefixBytes || targetBytes - prefixBytes < suffixBytes) fail();
    if (static_cast<int64_t>(insert->size()) != targetBytes - prefixBytes - suffixBytes) fail();

    std::string result;
    result.reserve(static_cast<std::size_t>(targetBytes));
    result.append(base.substr(0, static_cast<std::size_t>(prefixBytes)));
    result.append(*insert);
    result.append(base.substr(static_cast<std::size_t>(baseLength - suffixBytes)));
    if (QuibLedgerBlob::hash(result) != targetHash) fail();
    if (!isMemoriesDocument(result)) fail();
    return result;
}

std::string QuibMemoryBytesDelta::appending(const std::vector<std::string>& records, std::string_view memories) {
    std::size_t existing = 0;
    try {
        const json::Json document = json::parse(memories);
        if (!document.is_array()) fail();
        for (const auto& element : document)
            if (!element.is_object()) fail();
        existing = document.size();
    } catch (const json::JsonError&) {
        fail();
    }
    if (records.empty()) return std::string(memories);
    for (const auto& record : records)
        if (!isJsonObject(record)) fail();

    const std::size_t closing = memories.find_last_not_of(" \t\n\r");
    if (closing == std::string_view::npos || memories[closing] != ']') fail();
    std::string result(memories.substr(0, closing));
    if (existing > 0) result += ',';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) result += ',';
        result += records[i];
    }
    result.append(memories.substr(closing));
    if (!isMemoriesDocument(result)) fail();
    return result;
}

json::OrderedJson QuibMemoryBytesDelta::toJson() const {
    json::OrderedJson out = json::OrderedJson::object();
    out["protocol"] = protocolName;
    out["baseHash"] = baseHash;
    out["targetHash"] = targetHash;
    out["prefixBytes"] = prefixBytes;
    out["suffixBytes"] = suffixBytes;
    out["insertB64"] = insertB64;
    out["targetBytes"] = targetBytes;
    return out;
}

QuibMemoryBytesDelta QuibMemoryBytesDelta::fromJson(const json::Json& value) {
    const auto& object = ledgerjson::recordObject(value, "memories delta");
    return QuibMemoryBytesDelta{
        json::requireString(object, "protocol"),         json::requireString(object, "baseHash"),
        json::requireString(object, "targetHash"),       ledgerjson::requireInt64(object, "prefixBytes"),
        ledgerjson::requireInt64(object, "suffixBytes"), json::requireString(object, "insertB64"),
        ledgerjson::requireInt64(object, "targetBytes")};
}

}  // namespace vessik
