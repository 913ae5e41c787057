#include <gtest/gtest.h>

#include <vector>

#include "platform/x11/FrameConverter.h"

namespace corvandel {
namespace {

TEST(FrameConverterTest, WhereTheSourceLands)
{
    struct Case {
        int sourceWidth, sourceHeight, outputWidth, outputHeight;
        bool scalesToFit;
        PixelRect expected;
    };
    const std::vector<Case> cases = {
        {1920, 1080, 1920, 1080, true, {0, 0, 1920, 1080}},
        {3840, 2160, 1920, 1080, true, {0, 0, 1920, 1080}},
        // 3024 × 1964 into 1662 × 1080 misses by a pixel: filled, not a black line.
        {3024, 1964, 1662, 1080, true, {0, 0, 1662, 1080}},
        {640, 480, 320, 320, true, {0, 40, 320, 240}},
        {480, 640, 320, 320, true, {40, 0, 240, 320}},
        // Odd centring offsets move to even ones.
        {200, 100, 202, 202, true, {0, 50, 202, 100}},
        {100, 100, 300, 200, true, {50, 0, 200, 200}},
        {1000, 10, 100, 100, true, {0, 48, 100, 2}},
        {640, 480, 320, 240, false, {0, 0, 320, 240}},
        {100, 50, 320, 240, false, {0, 0, 100, 50}},
        {0, 50, 320, 240, true, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fittedRect(c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight, c.scalesToFit), c.expected)
            << c.sourceWidth << "×" << c.sourceHeight << " into " << c.outputWidth << "×" << c.outputHeight;
}

std::vector<std::uint8_t> solidBgra(int width, int height, std::uint32_t rgb)
{
    std::vector<std::uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        pixels[i] = std::uint8_t(rgb & 0xff);
        pixels[i + 1] = std::uint8_t((rgb >> 8) & 0xff);
        pixels[i + 2] = std::uint8_t((rgb >> 16) & 0xff);
        pixels[i + 3] = 0xff;
    }
    return pixels;
}

TEST(FrameConverterTest, Bt601LimitedRangeWithBlackBars)
{
    // White, black and pure red in BT.601 limited range: Y 235/16/82, U 128/128/90, V 128/128/240.
    struct Case {
        std::uint32_t rgb;
        int y, u, v;
    };
    for (const Case& c :
        std::vector<Case>{{0xffffff, 235, 128, 128}, {0x000000, 16, 128, 128}, {0xff0000, 82, 90, 240}}) {
        const auto source = solidBgra(64, 32, c.rgb);
        FrameConverter converter;
        // 2:1 into a square: bars of 16 above and below.
        const auto frame = converter.convert(source.data(), 64 * 4, 64, 32, 32, 32, true);
        ASSERT_EQ(frame->format, PixelFormat::i420);
        ASSERT_EQ(frame->width, 32);
        ASSERT_EQ(frame->height, 32);
        EXPECT_NEAR(frame->plane(0)[16 * frame->strides[0] + 16], c.y, 2) << std::hex << c.rgb;
        EXPECT_NEAR(frame->plane(1)[8 * frame->strides[1] + 8], c.u, 2);
        EXPECT_NEAR(frame->plane(2)[8 * frame->strides[2] + 8], c.v, 2);
        EXPECT_EQ(frame->plane(0)[2 * frame->strides[0] + 16], 16);
        EXPECT_EQ(frame->plane(1)[1 * frame->strides[1] + 8], 128);
        EXPECT_EQ(frame->plane(0)[30 * frame->strides[0] + 16], 16);
    }
}

TEST(FrameConverterTest, AReusedPictureIsPaintedAnewWhole)
{
    // Pictures come from a pool: a buffer that held a white frame must not show white where the
    // next frame has bars or lies smaller than the output.
    FrameConverter converter;
    const auto white = solidBgra(32, 32, 0xffffff);
    const std::uint8_t* whiteBytes = nullptr;
    {
        const auto frame = converter.convert(white.data(), 32 * 4, 32, 32, 32, 32, true);
        whiteBytes = frame->bytes.data();
    }
    const auto wide = solidBgra(64, 32, 0x000000);
    {
        const auto frame = converter.convert(wide.data(), 64 * 4, 64, 32, 32, 32, true);
        EXPECT_EQ(frame->bytes.data(), whiteBytes) << "the white frame's buffer, used again";
        for (const int row : {0, 7, 16, 24, 31})
            EXPECT_EQ(frame->plane(0)[row * frame->strides[0] + 5], 16) << "row " << row;
        EXPECT_EQ(frame->plane(1)[0], 128);
        EXPECT_EQ(frame->plane(2)[15 * frame->strides[2] + 15], 128);
    }
    const auto small = solidBgra(16, 16, 0x000000);
    const auto frame = converter.convert(small.data(), 16 * 4, 16, 16, 32, 32, false);
    EXPECT_EQ(frame->plane(0)[8 * frame->strides[0] + 8], 16) << "the picture at its own size";
    EXPECT_EQ(frame->plane(0)[24 * frame->strides[0] + 24], 16) << "black beside it";
}

TEST(FrameConverterTest, TheCursorIsBlendedPremultipliedAndClipped)
{
    std::vector<std::uint8_t> picture = solidBgra(4, 4, 0x000080);  // dark blue
    CursorImage cursor;
    cursor.width = 2;
    cursor.height = 2;
    // Opaque white, half-transparent white (premultiplied), fully transparent, opaque red.
    cursor.argb = {0xffffffff, 0x80808080, 0x00000000, 0xffff0000};
    cursor.x = 102;  // root pixels; the picture starts at (100, 100)
    cursor.y = 103;
    drawCursor(picture.data(), 16, 4, 4, cursor, 100, 100);
    auto at = [&](int x, int y) {
        const std::uint8_t* p = picture.data() + y * 16 + x * 4;
        return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
    };
    EXPECT_EQ(at(2, 3), 0xffffffu);
    EXPECT_EQ(at(3, 3), 0x8080c0u);  // 0x80 + 0x80 × (1 − 0.5)
    EXPECT_EQ(at(1, 3), 0x000080u);
    EXPECT_EQ(at(2, 2), 0x000080u);
    // The second row falls below the picture and is cut off rather than written past its end.
    cursor.x = 99;
    cursor.y = 99;
    picture = solidBgra(4, 4, 0x000080);
    drawCursor(picture.data(), 16, 4, 4, cursor, 100, 100);
    EXPECT_EQ(at(0, 0), 0xff0000u);
    EXPECT_EQ(at(1, 0), 0x000080u);
}

}  // namespace
}  // namespace corvandel
