#pragma once

#include <string>
#include <string_view>

#include "common/StrictJson.h"

namespace vessik {

// Binds the companion's head to a target host; written, never read by this system.
struct QuibResidenceLink {
    static constexpr std::string_view tag = "vessik.quib-residence.v2.link";

    std::string protocolName{tag};
    std::string quibId;
    std::string headHash;
    std::string targetHostDeviceId;
    std::string targetHostKeySha256;

    bool operator==(const QuibResidenceLink&) const = default;

    json::OrderedJson toJson() const;
};

}  // namespace vessik
