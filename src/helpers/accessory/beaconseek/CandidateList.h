#pragma once

#include <optional>
#include <string>
#include <vector>

#include "helpers/accessory/beaconseek/AccessoryCandidate.h"

namespace vessik::beaconseek {

// The answer: one compact JSON array of {"displayName","halkFingerprint","address"} objects,
// no line feed after it; nullopt when a text cannot be written as JSON.
std::optional<std::string> encodeCandidates(const std::vector<Candidate>& candidates);

}  // namespace vessik::beaconseek
