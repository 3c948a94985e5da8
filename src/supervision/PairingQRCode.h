#pragma once

#include <optional>
#include <string_view>

#include <QImage>

#include "supervision/RecordRules.h"

// The pairing payload as a QR code: error correction level M, one pixel per module.
namespace vessik {

class PairingQRCode {
public:
    PairingQRCode() = delete;

    // Light modules around the symbol, as the QR standard asks, so scanners find it.
    static constexpr int kQuietZoneModules = 4;

    // A square 8-bit grey image of the payload's symbol including the quiet zone, or nullopt
    // when the payload is not a valid invitation at `now` or cannot be encoded. The view
    // enlarges it without interpolation.
    static std::optional<QImage> image(std::string_view payload, TimePoint now);
};

}  // namespace vessik
