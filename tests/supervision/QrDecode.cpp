#include "supervision/QrDecode.h"

#include <zbar.h>

#include <memory>
#include <vector>

namespace vessik::test {

std::optional<std::string> decodeQr(const QImage& image) {
    using namespace zbar;  // zbar.h puts its C interface there when compiled as C++
    const QImage scaled =
        image.convertToFormat(QImage::Format_Grayscale8)
            .scaled(image.width() * 4, image.height() * 4, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    const int width = scaled.width();
    const int height = scaled.height();
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        std::copy_n(scaled.constScanLine(y), width, pixels.begin() + static_cast<std::ptrdiff_t>(y) * width);

    const std::unique_ptr<zbar_image_scanner_t, decltype(&zbar_image_scanner_destroy)> scanner(
        zbar_image_scanner_create(), &zbar_image_scanner_destroy);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner.get(), ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    const std::unique_ptr<zbar_image_t, decltype(&zbar_image_destroy)> zimage(zbar_image_create(), &zbar_image_destroy);
    zbar_image_set_format(zimage.get(), zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(zimage.get(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    zbar_image_set_data(zimage.get(), pixels.data(), pixels.size(), nullptr);
    if (zbar_scan_image(scanner.get(), zimage.get()) <= 0) return std::nullopt;
    const zbar_symbol_t* symbol = zbar_image_first_symbol(zimage.get());
    if (!symbol) return std::nullopt;
    return std::string(zbar_symbol_get_data(symbol), zbar_symbol_get_data_length(symbol));
}

}  // namespace vessik::test
