/*
 * Turns a resolved service into a short list of candidates or rejects it. candidatesOf first
 * checks port, TXT values and display name, where one failure rejects the whole service, then
 * walks the addresses, where an unusable entry is merely skipped. The candidates of one service
 * therefore share name and fingerprint and differ in address. ipv4SocketAddress builds the same
 * raw form that the address check takes apart.
 */
#include "helpers/accessory/beaconseek/AccessoryCandidate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/Encoding.h"
#include "common/Unicode.h"

namespace vessik::beaconseek {

namespace {

constexpr std::size_t kDisplayNameCharacters = 80;
constexpr std::size_t kSmallestAddressEntry = 16;

std::optional<std::string> displayNameOf(const std::string& instanceName) {
    // The cut comes before the check, so only the characters that are kept can reject the name.
    std::string name = unicode::firstGraphemes(instanceName, kDisplayNameCharacters);
    if (name.empty() || unicode::containsControlOrFormat(name)) return std::nullopt;
    return name;
}

// The dotted-decimal text of an IPv4 entry on the accessory port; nullopt for any other entry.
std::optional<std::string> accessoryAddressText(const SocketAddressBytes& entry) {
    // Sixteen bytes is the size of sockaddr_in, so the fields read below are all filled from the
    // entry.
    if (entry.size() < kSmallestAddressEntry) return std::nullopt;
    sockaddr_storage storage{};
    // Copying avoids reading the string's bytes through a misaligned pointer, and the minimum
    // keeps a longer entry within the storage.
    std::memcpy(&storage, entry.data(), std::min(entry.size(), sizeof storage));
    if (storage.ss_family != AF_INET) return std::nullopt;
    sockaddr_in ipv4{};
    std::memcpy(&ipv4, &storage, sizeof ipv4);
    // Each entry carries its own port in network byte order, checked apart from the service's
    // port.
    if (ntohs(ipv4.sin_port) != kAccessoryPort) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &ipv4.sin_addr, text, sizeof text)) return std::nullopt;
    return std::string(text);
}

}  // namespace

std::optional<std::string> txtValue(const std::vector<std::string>& txt, std::string_view key) {
    for (const auto& entry : txt) {
        const auto equals = entry.find('=');
        // Without "=" the position is npos and the whole entry is the key. Only the first "="
        // splits: "fp=a=b" has the value "a=b".
        const std::string_view entryKey = std::string_view(entry).substr(0, equals);
        if (entryKey != key) continue;
        if (equals == std::string::npos) return std::string();
        return entry.substr(equals + 1);
    }
    return std::nullopt;
}

std::optional<std::vector<Candidate>> candidatesOf(const ResolvedService& service) {
    if (service.port != kAccessoryPort) return std::nullopt;
    if (!service.txt) return std::nullopt;
    const auto version = txtValue(*service.txt, "v");
    if (!version || *version != "2") return std::nullopt;
    const auto fingerprint = txtValue(*service.txt, "fp");
    if (!fingerprint || !encoding::isLowerHex(*fingerprint, 64)) return std::nullopt;
    const auto name = displayNameOf(service.instanceName);
    if (!name) return std::nullopt;

    std::vector<Candidate> candidates;
    for (const auto& entry : service.addresses) {
        const auto text = accessoryAddressText(entry);
        if (!text) continue;
        // The same address can arrive more than once, for example through two interfaces; the
        // first occurrence keeps its place.
        const bool seen = std::any_of(candidates.begin(), candidates.end(),
                                      [&](const Candidate& candidate) { return candidate.address == *text; });
        if (!seen) candidates.push_back({*name, *fingerprint, *text});
    }
    // Trimmed after duplicates are gone, so repeats do not use up places.
    if (candidates.size() > kMostCandidatesPerService) candidates.resize(kMostCandidatesPerService);
    return candidates;
}

SocketAddressBytes ipv4SocketAddress(const std::string& dottedDecimal, uint16_t port) {
    sockaddr_in ipv4{};
    ipv4.sin_family = AF_INET;
    ipv4.sin_port = htons(port);
    // Text that is not dotted decimal gives empty bytes, which the size check in
    // accessoryAddressText skips.
    if (::inet_pton(AF_INET, dottedDecimal.c_str(), &ipv4.sin_addr) != 1) return {};
    return SocketAddressBytes(reinterpret_cast<const char*>(&ipv4), sizeof ipv4);
}

}  // namespace vessik::beaconseek
