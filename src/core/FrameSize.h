#pragma once
// The output-size presets, the size rule they stand for, quality levels, codecs and frame rates.
// Pure arithmetic: the recorder, the settings' estimate and the size table all call this one rule.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace corvandel {

// A pixel count from a computed value, truncated toward zero; a value within rounding error of a
// whole number is that number, so that points × scale gives the display's own pixels back at
// fractional scales (1920 px ÷ 1.375 × 1.375 is a hair below 1920).
long long wholePixels(double value);

struct PixelSize {
    int width = 0;
    int height = 0;
    bool operator==(const PixelSize&) const = default;
};

struct FrameSize {
    struct Native {
        bool operator==(const Native&) const = default;
    };
    struct Scale {
        int factor = 1;
        bool operator==(const Scale&) const = default;
    };
    struct Fit {
        std::optional<int> width;
        std::optional<int> height;
        int times = 1;
        bool operator==(const Fit&) const = default;
    };

    std::variant<Native, Scale, Fit> value;

    static FrameSize native() { return {Native{}}; }
    static FrameSize scale(int factor) { return {Scale{factor}}; }
    static FrameSize fit(std::optional<int> width, std::optional<int> height, int times)
    {
        return {Fit{width, height, times}};
    }

    bool operator==(const FrameSize&) const = default;

    // Even pixel dimensions, at least 2, never above the target's native size.
    PixelSize pixels(double pointWidth, double pointHeight, double displayScale) const;

    nlohmann::json toJson() const;
    // Throws FrameSizeDecodingError.
    static FrameSize fromJson(const nlohmann::json& json);
};

struct FrameSizeHash {
    std::size_t operator()(const FrameSize& size) const;
};

// A decoding failure; what() is the description the decoder gives.
class FrameSizeDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class SizeChoice { native, uhd, qhd, fhd, hd, half, custom };

inline constexpr std::array<SizeChoice, 7> allSizeChoices = {SizeChoice::native, SizeChoice::uhd, SizeChoice::qhd,
    SizeChoice::fhd, SizeChoice::hd, SizeChoice::half, SizeChoice::custom};

std::string_view rawValue(SizeChoice choice);
std::optional<SizeChoice> sizeChoiceFromRaw(std::string_view raw);
std::string_view label(SizeChoice choice);
FrameSize frameSize(
    SizeChoice choice, std::optional<int> customWidth, std::optional<int> customHeight, int customTimes);

enum class Detail { efficient, balanced, sharp };

inline constexpr std::array<Detail, 3> allDetails = {Detail::efficient, Detail::balanced, Detail::sharp};

std::string_view rawValue(Detail detail);
std::optional<Detail> detailFromRaw(std::string_view raw);
double bitrateFactor(Detail detail);

enum class VideoCodec { h264, hevc };

inline constexpr std::array<VideoCodec, 2> allVideoCodecs = {VideoCodec::h264, VideoCodec::hevc};

std::string_view rawValue(VideoCodec codec);
std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw);

namespace FrameRate {
inline constexpr std::array<int, 3> all = {60, 30, 24};
}

}  // namespace corvandel
