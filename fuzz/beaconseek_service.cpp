// beaconseek's view of a resolved Bonjour service: name, TXT strings and address entries come
// from the network. Any of them either make the service ignored or give at most 8 distinct
// IPv4 candidates whose texts keep the documented rules and always encode as JSON.
#include <set>
#include <string>
#include <string_view>

#include "FuzzCheck.h"
#include "common/Encoding.h"
#include "common/Unicode.h"
#include "helpers/accessory/beaconseek/AccessoryCandidate.h"
#include "helpers/accessory/beaconseek/CandidateList.h"

using namespace vessik;
using namespace vessik::beaconseek;

namespace {

// Fields separated by a 0xff byte: the name, then TXT strings up to an empty field, then
// address entries; the first byte picks the port.
ResolvedService serviceFrom(std::string_view bytes) {
    ResolvedService service;
    service.port = (!bytes.empty() && (bytes[0] & 1)) ? kAccessoryPort : 80;
    if (!bytes.empty()) bytes.remove_prefix(1);
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= bytes.size(); ++i) {
        if (i == bytes.size() || static_cast<unsigned char>(bytes[i]) == 0xff) {
            fields.emplace_back(bytes.substr(start, i - start));
            start = i + 1;
        }
    }
    service.instanceName = fields.empty() ? "" : fields[0];
    std::size_t at = 1;
    std::vector<std::string> txt;
    for (; at < fields.size() && !fields[at].empty(); ++at) txt.push_back(fields[at]);
    if (!txt.empty()) service.txt = txt;
    for (++at; at < fields.size(); ++at) service.addresses.push_back(fields[at]);
    return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const auto service = serviceFrom(fuzz::text(data, size));
    const auto candidates = candidatesOf(service);
    if (!candidates) return 0;
    fuzz::require(candidates->size() <= kMostCandidatesPerService, "at most 8 candidates");
    std::set<std::string> addresses;
    for (const auto& candidate : *candidates) {
        fuzz::require(encoding::isLowerHex(candidate.halkFingerprint, 64), "the fingerprint is 64 lower-case hex");
        fuzz::require(!candidate.displayName.empty(), "the name is not empty");
        fuzz::require(!unicode::containsControlOrFormat(candidate.displayName), "the name holds no control");
        fuzz::require(unicode::graphemeCount(candidate.displayName).value_or(81) <= 80, "the name is 80 at most");
        fuzz::require(addresses.insert(candidate.address).second, "addresses are distinct");
        fuzz::require(ipv4SocketAddress(candidate.address, kAccessoryPort).size() >= 16, "the address is IPv4 text");
    }
    fuzz::require(encodeCandidates(*candidates).has_value(), "candidates always encode");
    return 0;
}
