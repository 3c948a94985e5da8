#include "helpers/accessory/beaconseek/CandidateList.h"

#include "common/StrictJson.h"

namespace vessik::beaconseek {

std::optional<std::string> encodeCandidates(const std::vector<Candidate>& candidates) {
    json::Json list = json::Json::array();
    for (const auto& candidate : candidates)
        list.push_back({{"displayName", candidate.displayName},
                        {"halkFingerprint", candidate.halkFingerprint},
                        {"address", candidate.address}});
    try {
        return json::dump(list);
    } catch (const json::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace vessik::beaconseek
