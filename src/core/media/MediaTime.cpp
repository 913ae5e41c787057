/*
 * Comparison cross-multiplies in 128 bits and so rounds nothing, while sums and differences first
 * bring both operands to the larger timescale through convertScale, which rounds in rescale.
 * Invalid operands are turned away before any division.
 */
#include "core/media/MediaTime.h"

#include <cmath>

namespace corvandel {
namespace {

using Wide = __int128;

// value × to / from, rounded to nearest, halves away from zero.
std::int64_t rescale(std::int64_t value, std::int32_t from, std::int32_t to)
{
    const Wide numerator = Wide(value) * to;
    Wide quotient = numerator / from;
    const Wide remainder = numerator % from;
    // The remainder has the numerator's sign, so its size is compared. Value 3 from timescale 2 to
    // 1 gives quotient 1, remainder 1; 2 * 1 >= 2, so the result is 2, and -3 gives -2.
    if (2 * (remainder < 0 ? -remainder : remainder) >= from)
        quotient += numerator < 0 ? -1 : 1;
    return std::int64_t(quotient);
}

}  // namespace

MediaTime MediaTime::fromSeconds(double seconds, std::int32_t timescale)
{
    if (!std::isfinite(seconds) || timescale <= 0)
        return invalid();
    return {std::llround(seconds * timescale), timescale};
}

double MediaTime::seconds() const
{
    return isValid() ? double(value) / timescale : std::nan("");
}

MediaTime MediaTime::convertScale(std::int32_t newTimescale) const
{
    if (!isValid() || newTimescale <= 0)
        return invalid();
    return {rescale(value, timescale, newTimescale), newTimescale};
}

bool operator==(const MediaTime& a, const MediaTime& b)
{
    return (a <=> b) == std::strong_ordering::equal;
}

std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b)
{
    // false orders below true, which puts an invalid time first and makes two invalid ones equal.
    if (!a.isValid() || !b.isValid())
        return a.isValid() <=> b.isValid();
    // Both timescales are positive here, so cross-multiplying keeps the order: 1/2 against 2/4
    // compares 4 with 4.
    return Wide(a.value) * b.timescale <=> Wide(b.value) * a.timescale;
}

MediaTime operator+(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid())
        return MediaTime::invalid();
    const std::int32_t scale = a.timescale >= b.timescale ? a.timescale : b.timescale;
    return {a.convertScale(scale).value + b.convertScale(scale).value, scale};
}

MediaTime operator-(const MediaTime& a, const MediaTime& b)
{
    if (!a.isValid() || !b.isValid())
        return MediaTime::invalid();
    const std::int32_t scale = a.timescale >= b.timescale ? a.timescale : b.timescale;
    return {a.convertScale(scale).value - b.convertScale(scale).value, scale};
}

}  // namespace corvandel
