#include <gtest/gtest.h>

#include <random>

#include "helpers/viewcaster/Nv12Converter.h"

namespace vessik {
namespace {

struct Rgb {
    int r, g, b;
};

std::vector<std::uint8_t> solid(int width, int height, std::size_t stride, Rgb colour) {
    std::vector<std::uint8_t> bgrx(stride * static_cast<std::size_t>(height), 0xEE);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &bgrx[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
            p[0] = static_cast<std::uint8_t>(colour.b);
            p[1] = static_cast<std::uint8_t>(colour.g);
            p[2] = static_cast<std::uint8_t>(colour.r);
            p[3] = 0x5A;  // the X byte is ignored
        }
    }
    return bgrx;
}

TEST(Nv12Converter, bt709LimitedRangeOfKnownColours) {
    struct Case {
        Rgb rgb;
        int y, cb, cr;
    };
    const Case cases[] = {
        {{255, 255, 255}, 235, 128, 128}, {{0, 0, 0}, 16, 128, 128},  {{128, 128, 128}, 126, 128, 128},
        {{255, 0, 0}, 63, 102, 240},      {{0, 255, 0}, 173, 42, 26}, {{0, 0, 255}, 32, 240, 118},
    };
    Nv12Converter converter(1);
    for (const auto& c : cases) {
        const std::size_t stride = 8 * 4 + 12;  // padded rows
        const auto bgrx = solid(8, 4, stride, c.rgb);
        Nv12Picture out(8, 4);
        ASSERT_TRUE(converter.convert(bgrx.data(), stride, 8, 4, out));
        for (auto value : out.luma) EXPECT_NEAR(value, c.y, 1) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
        for (std::size_t i = 0; i < out.chroma.size(); i += 2) {
            EXPECT_NEAR(out.chroma[i], c.cb, 1) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
            EXPECT_NEAR(out.chroma[i + 1], c.cr, 1) << c.rgb.r << "," << c.rgb.g << "," << c.rgb.b;
        }
    }
}

TEST(Nv12Converter, chromaIsTheMeanOfEachTwoByTwoBlock) {
    // Left block: red over blue; right block: all green.
    const std::size_t stride = 16;
    std::vector<std::uint8_t> bgrx(stride * 2, 0);
    auto put = [&](int x, int y, Rgb c) {
        auto* p = &bgrx[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 4];
        p[0] = static_cast<std::uint8_t>(c.b);
        p[1] = static_cast<std::uint8_t>(c.g);
        p[2] = static_cast<std::uint8_t>(c.r);
    };
    put(0, 0, {255, 0, 0});
    put(1, 0, {255, 0, 0});
    put(0, 1, {0, 0, 255});
    put(1, 1, {0, 0, 255});
    for (int y = 0; y < 2; ++y) {
        for (int x = 2; x < 4; ++x) put(x, y, {0, 255, 0});
    }
    Nv12Picture out(4, 2);
    Nv12Converter converter(1);
    ASSERT_TRUE(converter.convert(bgrx.data(), stride, 4, 2, out));
    EXPECT_EQ(out.luma, (std::vector<std::uint8_t>{63, 63, 173, 173, 32, 32, 173, 173}));
    EXPECT_NEAR(out.chroma[0], (102 + 240) / 2, 1);
    EXPECT_NEAR(out.chroma[1], (240 + 118) / 2, 1);
    EXPECT_NEAR(out.chroma[2], 42, 1);
    EXPECT_NEAR(out.chroma[3], 26, 1);
}

TEST(Nv12Converter, parallelBandsGiveTheSamePictureAsOneThread) {
    const int width = 1920, height = 1080;
    const std::size_t stride = width * 4 + 64;
    std::vector<std::uint8_t> bgrx(stride * height);
    std::mt19937 random(7);
    for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
    Nv12Picture single(width, height), parallel(width, height);
    Nv12Converter one(1), four(4);
    ASSERT_TRUE(one.convert(bgrx.data(), stride, width, height, single));
    for (int round = 0; round < 3; ++round) {  // the workers are reused between frames
        std::fill(parallel.luma.begin(), parallel.luma.end(), 0);
        ASSERT_TRUE(four.convert(bgrx.data(), stride, width, height, parallel));
        EXPECT_EQ(single.luma, parallel.luma);
        EXPECT_EQ(single.chroma, parallel.chroma);
    }
}

TEST(Nv12Converter, refusesSizesItCannotConvert) {
    Nv12Converter converter(1);
    std::vector<std::uint8_t> bgrx(64 * 64 * 4);
    Nv12Picture odd(3, 4), even(4, 4);
    EXPECT_FALSE(converter.convert(bgrx.data(), 64, 3, 4, odd));
    EXPECT_FALSE(converter.convert(bgrx.data(), 15, 4, 4, even)) << "stride shorter than a row";
    EXPECT_FALSE(converter.convert(bgrx.data(), 64, 4, 6, even)) << "picture of another size";
    EXPECT_FALSE(converter.convert(bgrx.data(), 64, 0, 0, even));
}

}  // namespace
}  // namespace vessik
