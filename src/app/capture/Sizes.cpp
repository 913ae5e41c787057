/*
 * Builds a text table of the pixel size, automatic bit rate and estimate that every size choice
 * and frame rate gives on one screen, then a second one for a single size across details and
 * codecs. run() takes the first listed display, or no screen when the list is empty, and prints
 * what table() returns. table() itself asks nothing of the display server, so it works on made-up
 * screens too. Cells are filled out by pad(), which keeps the columns aligned.
 */
#include "app/capture/Sizes.h"

#include <cstdio>

#include "core/Bitrate.h"
#include "core/Format.h"
#include "platform/x11/Displays.h"

namespace corvandel::Sizes {
namespace {

// The "×" in a pixel size takes two bytes, so size() would count "1920 × 1080" as 12 instead of 11
// and pull the following columns one place left.
size_t characterCount(const std::string& text)
{
    size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80 ? 1 : 0;  // UTF-8 continuation bytes are not characters
    return count;
}

std::string integer(double value)
{
    return std::to_string(wholePixels(value));
}

std::string pixelText(const PixelSize& size)
{
    return std::to_string(size.width) + " × " + std::to_string(size.height);
}

// Indexed by the enum's numeric value in table(), so the order must match SizeChoice, and a choice
// added there needs a name here; the same holds for detailNames and Detail.
constexpr const char* presetNames[] = {"Native", "4K", "1440p", "1080p", "720p", "Half", "Custom"};
constexpr const char* detailNames[] = {"Efficient", "Balanced", "Sharp"};
constexpr std::int64_t soundBitrate = 128'000;

}  // namespace

std::string pad(const std::string& text, size_t width)
{
    const size_t length = characterCount(text);
    // Compared before subtracting: both lengths are unsigned, and a text longer than the column
    // would wrap to a huge number of spaces.
    return text + std::string(length < width ? width - length : 1, ' ');
}

std::string table(const std::optional<Screen>& screen)
{
    if (!screen)
        return "No screen.\n";
    const double w = screen->pointWidth;
    const double h = screen->pointHeight;
    const double s = screen->scale;

    std::string out;
    out += "Main screen: " + integer(w) + " × " + integer(h) + " pt at ×" + integer(s) + " — " + integer(w * s) +
        " × " + integer(h * s) + " px\n";
    out += "Custom stands for 800 × any at ×2. Balanced, HEVC, with sound.\n\n";
    out += pad("Size", 8) + pad("fps", 5) + pad("pixels", 14) + pad("Mb/s", 8) + "estimate\n";

    for (SizeChoice choice : allSizeChoices) {
        // The 800, the absent height and the 2 are what the printed line about Custom describes,
        // so change them together.
        const PixelSize size = frameSize(choice, 800, std::nullopt, 2).pixels(w, h, s);
        for (int fps : FrameRate::all) {
            const auto rate =
                Bitrate::automatic(std::int64_t(size.width) * size.height, fps, Detail::balanced, VideoCodec::hevc);
            out += pad(presetNames[static_cast<int>(choice)], 8) + pad(std::to_string(fps), 5) +
                pad(pixelText(size), 14) + pad(formatC("%.1f", double(rate) / 1'000'000), 8) +
                Bitrate::estimate(rate, soundBitrate) + "\n";
        }
    }

    out += "\n1080p30, every detail and codec:\n";
    const PixelSize fhd = FrameSize::fit(1920, 1080, 1).pixels(w, h, s);
    for (VideoCodec codec : allVideoCodecs) {
        for (Detail detail : allDetails) {
            const auto rate = Bitrate::automatic(std::int64_t(fhd.width) * fhd.height, 30, detail, codec);
            out += pad(std::string(rawValue(codec)), 8) + pad(detailNames[static_cast<int>(detail)], 11) +
                pad(formatC("%.1f", double(rate) / 1'000'000) + " Mb/s", 12) + Bitrate::estimate(rate, soundBitrate) +
                "\n";
        }
    }
    return out;
}

void run()
{
    std::optional<Screen> screen;
    const auto displays = listDisplays();
    if (!displays.empty())
        screen = Screen{displays.front().pointWidth(), displays.front().pointHeight(), displays.front().scale};
    const std::string text = table(screen);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace corvandel::Sizes
