#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What makes a resolved Bonjour service a usable accessory, and the addresses it offers.
namespace vessik::beaconseek {

inline constexpr std::string_view kServiceType = "_dorvo-halk-connector._tcp";
inline constexpr std::string_view kDomain = "local";
inline constexpr uint16_t kAccessoryPort = 17465;
inline constexpr std::size_t kMostCandidatesPerService = 8;

// One usable IPv4 address of one accessory.
struct Candidate {
    std::string displayName;
    std::string halkFingerprint;
    std::string address;

    bool operator==(const Candidate&) const = default;
};

// One resolved address as the platform lists it: the raw socket address bytes.
using SocketAddressBytes = std::string;

// A resolved service as the discovery sees it.
struct ResolvedService {
    std::string instanceName;
    uint16_t port = 0;
    // The TXT record's strings ("key=value", raw bytes); nullopt when the service carries no TXT data.
    std::optional<std::vector<std::string>> txt;
    std::vector<SocketAddressBytes> addresses;
};

// The value of `key` in TXT strings: the first string whose key matches exactly, its value the
// bytes after the first "="; an empty optional when the key is absent. A string without "="
// has the empty value.
std::optional<std::string> txtValue(const std::vector<std::string>& txt, std::string_view key);

// The service's candidates, at most 8, in the order of its addresses; nullopt when the service
// is not an accessory (port, TXT "v", TXT "fp" or display name). An accessory without a usable
// address gives an empty list.
std::optional<std::vector<Candidate>> candidatesOf(const ResolvedService& service);

// A socket address of `family`-independent raw form for an IPv4 address and port, as the
// platform lists resolved addresses.
SocketAddressBytes ipv4SocketAddress(const std::string& dottedDecimal, uint16_t port);

}  // namespace vessik::beaconseek
