/*
 * Turns levels, upload counters, durations and sizes into what the toolbar shows, and works out
 * where its window goes. Each result comes from the arguments alone, so no order of calls matters.
 * Placement turns on the anchor: it comes from defaultAnchor or parseAnchorText, fitFrame builds a
 * frame about it, keptWithin and glassKeptWithin move a frame back into an area, and anchorOfFrame
 * leads from a frame to its anchor again.
 */
#include "app/ui/ToolbarRules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "core/Format.h"

namespace corvandel::toolbar {

namespace {

// The shortest text that reads back as the same number, with a point whatever the locale.
std::string wholeNumber(double value)
{
    char buffer[64];
    // A double's shortest form takes at most 24 characters, so it fits the buffer and the error
    // code needs no check. to_chars writes no terminator, hence the string is built from two
    // pointers.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

}  // namespace

int meterLitBars(float level)
{
    // The floor keeps log10 away from zero. 1e-5 is -100 dB, far below the -60 dB end of the
    // scale, so silence still clamps to 0.
    const float a = std::max(level, 1e-5f);
    const float s = (20.0f * std::log10(a) + 60.0f) / 60.0f;
    const float v = std::clamp(s, 0.0f, 1.0f);
    int lit = 0;
    // The thresholds rise with i, so the last one passed gives the count. A level of 0.1 is -20
    // dB, which maps to 0.667: above 5/8 but not 6/8, so five bars light. Full scale gives 1,
    // above 7/8, so all seven do.
    for (int i = 0; i < meterBarCount; ++i)
        if (v > static_cast<float>(i + 1) * 0.125f)
            lit = i + 1;
    return lit;
}

Badge uploadBadge(const UploadStatus& status, long long segments)
{
    Badge badge;
    // Up to four pending jobs still count as live while online with nothing on disk.
    badge.behind = !status.online || status.diskBytes > 0 || status.pendingJobs >= 5;
    if (!status.online) {
        badge.state = BadgeState::offline;
        badge.symbol = "icloud.slash";
        badge.title = "Offline";
    } else if (badge.behind) {
        badge.state = BadgeState::catchingUp;
        badge.symbol = "icloud.and.arrow.up";
        badge.title = "Catching up";
    } else {
        badge.state = BadgeState::live;
        badge.symbol = "checkmark.icloud.fill";
        badge.title = "Live";
    }

    // The detail does not follow the badge's state: five pending jobs with an empty disk queue
    // read "Catching up", yet the line still shows the segment count and the rate.
    if (status.online && status.diskBytes <= 0) {
        badge.detail = std::to_string(segments) + " up";
        const double bitsPerSecond = status.bytesPerSecond * 8;
        // 12,500 bytes a second make 100,000 bits, shown as "0.1 Mb/s"; a slower rate is left out.
        if (bitsPerSecond >= 100000)
            badge.detail += formatC(" · %.1f Mb/s", bitsPerSecond / 1'000'000);
    } else {
        // What waits in memory counts as well as what is on disk, in units of 1,048,576 bytes.
        const double mebibytes = static_cast<double>(status.memoryBytes + status.diskBytes) / 1'048'576.0;
        badge.detail = formatC("%.1f MB to send", mebibytes);
    }
    return badge;
}

std::string clock(double seconds)
{
    const long long s = static_cast<long long>(std::trunc(seconds));
    // 3599.9 truncates to 3599 and gives "59:59"; 3725 gives "1:02:05".
    if (s < 3600)
        return formatC("%02lld:%02lld", s / 60, s % 60);
    return formatC("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

double countdownArcFraction(int count)
{
    // Two seconds left draw two thirds of the ring; counts above three draw it whole.
    return std::clamp(static_cast<double>(count) / 3.0, 0.0, 1.0);
}

std::string shortSizeName(SizeChoice choice)
{
    switch (choice) {
    case SizeChoice::native:
        return "Native";
    case SizeChoice::uhd:
        return "4K";
    case SizeChoice::qhd:
        return "1440p";
    case SizeChoice::fhd:
        return "1080p";
    case SizeChoice::hd:
        return "720p";
    case SizeChoice::half:
        return "Half";
    case SizeChoice::custom:
        return "Custom";
    }
    return "";
}

std::string optionsLabel(SizeChoice choice, int fps)
{
    return shortSizeName(choice) + " · " + std::to_string(fps);
}

std::string recordHelp(std::string_view modeRaw)
{
    return "Record " + std::string(modeRaw) + " (Alt+Super+R)";
}

std::string frameRateTitle(int fps)
{
    switch (fps) {
    case 60:
        return "60 fps — smooth motion";
    case 24:
        return "24 fps — smaller files";
    default:
        return std::to_string(fps) + " fps";
    }
}

std::string codecTitle(VideoCodec codec)
{
    return codec == VideoCodec::h264 ? "H.264 — plays in every browser" : "HEVC — smallest uploads (Chrome, Safari)";
}

int thumbnailHeight(double pointWidth, double pointHeight)
{
    // A display of 1512×982 gives 207.8, cut to 207. The lower bound of 1 on the width prevents a
    // division by zero.
    return static_cast<int>(std::trunc(pointHeight * 320.0 / std::max(pointWidth, 1.0)));
}

std::string displaySizeText(double pointWidth, double pointHeight)
{
    return formatC("%lld×%lld", std::llround(pointWidth), std::llround(pointHeight));
}

Rect fittedRect(double width, double height, const Rect& box)
{
    if (width <= 0 || height <= 0)
        return {box.x + box.width / 2, box.y + box.height / 2, 0, 0};
    // The smaller ratio lets both sides fit: 1600×900 in a 320×320 box scales by 0.2 to 320×180,
    // with 70 left free above and below.
    const double scale = std::min(box.width / width, box.height / height);
    const double fittedWidth = width * scale;
    const double fittedHeight = height * scale;
    return {box.x + (box.width - fittedWidth) / 2, box.y + (box.height - fittedHeight) / 2, fittedWidth, fittedHeight};
}

Point defaultAnchor(const Rect& usableArea)
{
    return {usableArea.x + usableArea.width / 2, usableArea.y + usableArea.height - 28};
}

std::optional<Rect> fitFrame(Point anchor, double width, double height)
{
    // Written as a negation so that a NaN width is refused too.
    if (!(width > 0))
        return std::nullopt;
    // std::round rounds halves away from zero, as the placement rule asks.
    return Rect{std::round(anchor.x - width / 2), anchor.y - height, width, height};
}

Rect keptWithin(const Rect& frame, const Rect& area)
{
    Rect kept = frame;
    // The inner min pulls the right edge in, and the outer max comes last so that the left edge
    // wins. With an area from 0 to 100 and a frame 120 wide, min gives at most -20 and max brings
    // it back to 0.
    kept.x = std::max(area.x, std::min(frame.x, area.x + area.width - frame.width));
    kept.y = std::max(area.y, std::min(frame.y, area.y + area.height - frame.height));
    return kept;
}

Rect glassKeptWithin(const Rect& frame, const Rect& area)
{
    return keptWithin(frame,
        {area.x - glassMargin, area.y - glassMargin, area.width + 2 * glassMargin, area.height + 2 * glassMargin});
}

Point anchorOfFrame(const Rect& frame)
{
    // Undoes fitFrame except for its rounding: anchor x 450 with width 301 puts the left edge at
    // 300, which reads back as 450.5.
    return {frame.x + frame.width / 2, frame.y + frame.height};
}

std::string anchorText(Point anchor)
{
    return "{" + wholeNumber(anchor.x) + ", " + wholeNumber(anchor.y) + "}";
}

std::optional<Point> parseAnchorText(std::string_view text)
{
    // from_chars ignores the locale: the stored form always uses a point.
    auto skipBlanks = [&](std::size_t& i) {
        // The cast matters: isspace is undefined for the negative values a plain char can hold.
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    // Finds the number's extent by hand before converting it, so exponents, "inf" and "nan" are
    // not accepted. On success `i` stands just past the number.
    auto number = [&](std::size_t& i) -> std::optional<double> {
        skipBlanks(i);
        const std::size_t start = i;
        if (i < text.size() && (text[i] == '-' || text[i] == '+'))
            ++i;
        bool digits = false, point = false;
        while (i < text.size()) {
            const char c = text[i];
            if (std::isdigit(static_cast<unsigned char>(c)))
                digits = true;
            else if (c == '.' && !point)
                point = true;
            else
                break;
            ++i;
        }
        // Turns down a lone sign or point, and guarantees that text[start] exists below.
        if (!digits)
            return std::nullopt;
        double value = 0;
        // from_chars accepts a leading minus but no plus, so the plus is stepped over.
        const char* first = text.data() + start + (text[start] == '+' ? 1 : 0);
        const auto [end, error] = std::from_chars(first, text.data() + i, value);
        if (error != std::errc() || end != text.data() + i)
            return std::nullopt;
        return value;
    };

    std::size_t i = 0;
    skipBlanks(i);
    if (i >= text.size() || text[i] != '{')
        return std::nullopt;
    ++i;
    const auto x = number(i);
    skipBlanks(i);
    if (!x || i >= text.size() || text[i] != ',')
        return std::nullopt;
    ++i;
    const auto y = number(i);
    skipBlanks(i);
    if (!y || i >= text.size() || text[i] != '}')
        return std::nullopt;
    ++i;
    skipBlanks(i);
    // Only blanks may follow the closing brace: "{1, 2} x" gives nothing.
    if (i != text.size())
        return std::nullopt;
    return Point{*x, *y};
}

}  // namespace corvandel::toolbar
