// The runtime's status record: any text either fails to decode with JsonError or gives a record
// whose every question (current? bindings? invitation? copyable payload?) answers without fault.
#include <string>
#include <vector>

#include "FuzzCheck.h"
#include "FuzzClock.h"
#include "common/StrictJson.h"
#include "supervision/ConnectorDesktopStatus.h"

using namespace vessik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    ConnectorDesktopStatus status;
    try {
        status = ConnectorDesktopStatus::decode(fuzz::text(data, size));
    } catch (const json::JsonError&) {
        return 0;
    }
    (void)status.isCurrent(fuzz::kNow);
    if (const auto bindings = status.verifiedBindings()) {
        const auto physical = bindings->physicalDevices();
        fuzz::require(bindings->physicalDeviceCount() >= 0, "device count is not negative");
        for (const auto& device : physical)
            fuzz::require(device.environment == "device", "physical devices are devices");
    }
    const std::vector<std::string> candidates{"2a01:4f8::1"};
    for (const auto& available : {std::vector<std::string>{}, candidates}) {
        const auto invitation = status.validInvitation(fuzz::kNow, available);
        const auto displayed = status.pairing ? std::optional(status.pairing->payload) : std::nullopt;
        const auto copyable = status.copyablePairingPayload(fuzz::kNow, available, displayed);
        if (copyable) fuzz::require(invitation.has_value(), "only a valid invitation is copyable");
        fuzz::require(!status.copyablePairingPayload(fuzz::kNow, available, std::string("other")) ||
                          (status.pairing && status.pairing->payload == "other"),
                      "only the displayed payload is copyable");
    }
    return 0;
}
