#include "supervision/PairingQRCode.h"

#include <qrencode.h>

#include <memory>

#include "supervision/PairingInvitation.h"

namespace vessik {

std::optional<QImage> PairingQRCode::image(std::string_view payload, TimePoint now) {
    if (!PairingInvitation::parse(payload, now)) return std::nullopt;

    // Byte mode for the whole payload: the size limit of the payload is that mode's capacity.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(payload.size()), reinterpret_cast<const unsigned char*>(payload.data()), 0,
                          QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width;
    const int side = modules + 2 * kQuietZoneModules;
    QImage image(side, side, QImage::Format_Grayscale8);
    if (image.isNull()) return std::nullopt;
    image.fill(255);
    for (int y = 0; y < modules; ++y) {
        uchar* line = image.scanLine(y + kQuietZoneModules);
        for (int x = 0; x < modules; ++x) {
            if (code->data[y * modules + x] & 1) line[x + kQuietZoneModules] = 0;
        }
    }
    return image;
}

}  // namespace vessik
