#pragma once
// A rational media time (value / timescale seconds) with a distinct invalid value.
// Comparisons and arithmetic across timescales are exact (128-bit cross products).

#include <compare>
#include <cstdint>

namespace corvandel {

struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 0;  // 0 marks the invalid time

    static constexpr std::int32_t nanoseconds = 1'000'000'000;

    static constexpr MediaTime invalid() { return {}; }
    static constexpr MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }
    // Rounded to the nearest tick of `timescale`.
    static MediaTime fromSeconds(double seconds, std::int32_t timescale = nanoseconds);

    constexpr bool isValid() const { return timescale > 0; }
    double seconds() const;
    // The same instant in another timescale, rounded to the nearest tick (halves away from zero).
    MediaTime convertScale(std::int32_t newTimescale) const;

    // Invalid times compare equal to each other and below every valid time.
    friend bool operator==(const MediaTime& a, const MediaTime& b);
    friend std::strong_ordering operator<=>(const MediaTime& a, const MediaTime& b);
    // The result of arithmetic with an invalid operand is invalid. Mixed timescales give the
    // larger timescale, rounded.
    friend MediaTime operator+(const MediaTime& a, const MediaTime& b);
    friend MediaTime operator-(const MediaTime& a, const MediaTime& b);
};

// The host clock every capture sample is stamped on: CLOCK_MONOTONIC, in nanoseconds.
MediaTime hostClockNow();

}  // namespace corvandel
