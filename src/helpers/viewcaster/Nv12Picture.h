#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace vessik {

// One screen frame in 4:2:0 bi-planar form (BT.709, limited range): a luma plane and one plane of
// interleaved Cb/Cr samples, both with a row stride equal to the width. Width and height are even.
// Shared read-only once filled, so the encoder can keep the latest frame without copying it.
struct Nv12Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> luma;    // width * height
    std::vector<std::uint8_t> chroma;  // width * height / 2

    Nv12Picture(int w, int h)
        : width(w),
          height(h),
          luma(static_cast<std::size_t>(w) * static_cast<std::size_t>(h)),
          chroma(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) / 2) {}
};

using Nv12PictureRef = std::shared_ptr<const Nv12Picture>;

}  // namespace vessik
