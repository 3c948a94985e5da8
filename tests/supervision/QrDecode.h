#pragma once

#include <optional>
#include <string>

#include <QImage>

namespace vessik::test {

// Reads the one QR symbol in the image with zbar; the image is enlarged first, as a view would.
std::optional<std::string> decodeQr(const QImage& image);

}  // namespace vessik::test
