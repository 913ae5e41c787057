/*
 * Works out the pixel size of a recording from a size rule and the target's size in points, and
 * translates rules, presets, detail levels and codecs to and from their stored forms. A preset
 * becomes a rule through frameSize, and the rule becomes even pixel dimensions through pixels.
 * Reading a stored name gives nothing when the name is unknown, while reading a rule from JSON
 * throws.
 */
#include "core/FrameSize.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvandel {
namespace {

// Keeps a multiplier within 1 to 3: 0 and -5 become 1, 7 becomes 3.
int clampMultiplier(int n)
{
    return n < 2 ? 1 : (n > 3 ? 3 : n);
}

// Clears the lowest bit, so 1081 becomes 1080; whatever is below 3, zero and negatives included,
// becomes 2. Without the rounding in wholePixels, a value a hair under 1920 would drop to 1918.
int evenAtLeastTwo(double value)
{
    const long long x = wholePixels(value);
    if (x < 3)
        return 2;
    return static_cast<int>(x & ~1LL);
}

struct ChoiceRow {
    SizeChoice choice;
    std::string_view raw;
    std::string_view label;
};

// The rows must stand in the order of the enum, because row() uses the enum value as the index.
constexpr ChoiceRow choiceRows[] = {
    {SizeChoice::native, "native", "Native — large files, slower to upload (not recommended)"},
    {SizeChoice::uhd, "uhd", "4K"},
    {SizeChoice::qhd, "qhd", "1440p"},
    {SizeChoice::fhd, "fhd", "1080p — recommended"},
    {SizeChoice::hd, "hd", "720p"},
    {SizeChoice::half, "half", "Half — ×1 of the screen's points"},
    {SizeChoice::custom, "custom", "Custom…"},
};

const ChoiceRow& row(SizeChoice choice)
{
    return choiceRows[static_cast<int>(choice)];
}

}  // namespace

long long wholePixels(double value)
{
    const double nearest = std::round(value);
    // The tolerance grows with the value, about 0.000002 at 1920: 1919.9999999 counts as 1920,
    // while 1919.6 is cut to 1919.
    if (std::abs(value - nearest) <= 1e-9 * std::max(1.0, std::abs(value)))
        return static_cast<long long>(nearest);
    return static_cast<long long>(value);  // truncates toward zero
}

PixelSize FrameSize::pixels(double w, double h, double s) const
{
    const double scale = s >= 1 ? s : 1;  // NaN compares false, so it counts as 1 too
    // At least one pixel each way, as both are divisors below.
    const double nativeW = std::max(w * scale, 1.0);
    const double nativeH = std::max(h * scale, 1.0);
    double wantedW = nativeW;
    double wantedH = nativeH;

    if (const auto* byScale = std::get_if<Scale>(&value)) {
        // The factor counts in points, not native pixels. A 1440×900 target at scale 2 gives
        // 1440×900 for factor 1; factor 3 asks for 4320×2700, which the cap below brings back to
        // the native 2880×1800.
        const int k = clampMultiplier(byScale->factor);
        wantedW = w * k;
        wantedH = h * k;
    } else if (const auto* box = std::get_if<Fit>(&value)) {
        const int t = clampMultiplier(box->times);
        // One ratio for both sides keeps the shape, and starting from 1 means the box can only
        // shrink. For 2880×1800 in a 1920×1080 box the sides give 0.667 and 0.6; the smaller wins
        // and the result is 1728×1080. A side that is missing, zero or negative sets no limit.
        double r = 1;
        if (box->width && *box->width > 0)
            r = std::min(double(*box->width) * t / nativeW, 1.0);
        if (box->height && *box->height > 0 && double(*box->height) * t / nativeH < r)
            r = double(*box->height) * t / nativeH;
        wantedW = r * nativeW;
        wantedH = r * nativeH;
    }

    // Again one factor for both sides, at most 1, so the shape survives the limit to native size.
    const double cap = std::min({1.0, nativeW / std::max(wantedW, 1.0), nativeH / std::max(wantedH, 1.0)});
    return {evenAtLeastTwo(wantedW * cap), evenAtLeastTwo(wantedH * cap)};
}

nlohmann::json FrameSize::toJson() const
{
    // An object with a single key that names the rule. A missing width or height is left out, not
    // written as null; fromJson reads both the same way.
    nlohmann::json json = nlohmann::json::object();
    if (std::holds_alternative<Native>(value)) {
        json["native"] = nlohmann::json::object();
    } else if (const auto* byScale = std::get_if<Scale>(&value)) {
        json["scale"] = {{"_0", byScale->factor}};
    } else {
        const auto& box = std::get<Fit>(value);
        nlohmann::json payload = nlohmann::json::object();
        if (box.width)
            payload["width"] = *box.width;
        if (box.height)
            payload["height"] = *box.height;
        payload["times"] = box.times;
        json["fit"] = payload;
    }
    return json;
}

FrameSize FrameSize::fromJson(const nlohmann::json& json)
{
    if (!json.is_object())
        throw FrameSizeDecodingError(
            "Expected to decode Dictionary<String, Any> but found " + std::string(json.type_name()) + " instead.");
    // Exactly one of the three keys must be present; two are refused as ambiguous, and other keys
    // are ignored.
    int recognised = 0;
    for (const char* key : {"native", "scale", "fit"})
        recognised += json.contains(key) ? 1 : 0;
    if (recognised != 1)
        throw FrameSizeDecodingError("Invalid number of keys found, expected one.");

    auto integer = [](const nlohmann::json& object, const char* key) -> int {
        if (!object.contains(key))
            throw FrameSizeDecodingError(std::string("No value associated with key \"") + key + "\".");
        const auto& v = object.at(key);
        // A number written with a fraction is refused even when it is whole, such as 1920.0.
        if (!v.is_number_integer())
            throw FrameSizeDecodingError(
                std::string("Expected to decode Int for key \"") + key + "\" but found " + v.type_name() + " instead.");
        // A plain get<int>() would wrap 4294967297 round to 1.
        const bool fits = v.is_number_unsigned()
            ? v.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<int>::max())
            : v.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                v.get<std::int64_t>() <= std::numeric_limits<int>::max();
        if (!fits)
            throw FrameSizeDecodingError("Parsed JSON number <" + v.dump() + "> does not fit in Int.");
        return v.get<int>();
    };
    auto optionalInteger = [&](const nlohmann::json& object, const char* key) -> std::optional<int> {
        if (!object.contains(key) || object.at(key).is_null())
            return std::nullopt;
        return integer(object, key);
    };
    // Returns a reference into the caller's JSON, so it is valid only as long as that is.
    auto payload = [](const nlohmann::json& object, const char* key) -> const nlohmann::json& {
        const auto& v = object.at(key);
        if (!v.is_object())
            throw FrameSizeDecodingError(std::string("Expected to decode Dictionary<String, Any> for key \"") + key +
                "\" but found " + v.type_name() + " instead.");
        return v;
    };

    if (json.contains("native")) {
        // Called only for its check: native carries no values, but its payload must still be an
        // object.
        payload(json, "native");
        return native();
    }
    if (json.contains("scale"))
        return scale(integer(payload(json, "scale"), "_0"));
    // Only "fit" can be left here, since exactly one key was found.
    const auto& box = payload(json, "fit");
    return fit(optionalInteger(box, "width"), optionalInteger(box, "height"), integer(box, "times"));
}

// Starts from the kind of rule, then mixes in the fields that equality compares, so equal rules
// hash alike. A field added to a rule belongs here too.
std::size_t FrameSizeHash::operator()(const FrameSize& size) const
{
    std::size_t h = std::hash<std::size_t>{}(size.value.index());
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (const auto* byScale = std::get_if<FrameSize::Scale>(&size.value)) {
        mix(std::hash<int>{}(byScale->factor));
    } else if (const auto* box = std::get_if<FrameSize::Fit>(&size.value)) {
        // The added 1 lets a side of 0 differ from a missing side, which mixes in 0.
        mix(box->width ? std::hash<int>{}(*box->width) + 1 : 0);
        mix(box->height ? std::hash<int>{}(*box->height) + 1 : 0);
        mix(std::hash<int>{}(box->times));
    }
    return h;
}

std::string_view rawValue(SizeChoice choice)
{
    return row(choice).raw;
}
std::string_view label(SizeChoice choice)
{
    return row(choice).label;
}

std::optional<SizeChoice> sizeChoiceFromRaw(std::string_view raw)
{
    for (const auto& r : choiceRows)
        if (r.raw == raw)
            return r.choice;
    return std::nullopt;
}

// The custom values count only for the custom choice; with neither side given, the result is the
// native size. The box is not turned for upright targets: 1080×1920 pixels under fhd shrink by
// 0.5625 to 607.5×1080, which ends as 606×1080.
FrameSize frameSize(SizeChoice choice, std::optional<int> customWidth, std::optional<int> customHeight, int customTimes)
{
    switch (choice) {
    case SizeChoice::native:
        return FrameSize::native();
    case SizeChoice::uhd:
        return FrameSize::fit(3840, 2160, 1);
    case SizeChoice::qhd:
        return FrameSize::fit(2560, 1440, 1);
    case SizeChoice::fhd:
        return FrameSize::fit(1920, 1080, 1);
    case SizeChoice::hd:
        return FrameSize::fit(1280, 720, 1);
    case SizeChoice::half:
        return FrameSize::scale(1);
    case SizeChoice::custom:
        return FrameSize::fit(customWidth, customHeight, customTimes);
    }
    // Reached only by a value outside the enum, as the switch covers all its members.
    return FrameSize::native();
}

std::string_view rawValue(Detail detail)
{
    switch (detail) {
    case Detail::efficient:
        return "efficient";
    case Detail::balanced:
        return "balanced";
    case Detail::sharp:
        return "sharp";
    }
    return "balanced";
}

// Searches through rawValue, so each spelling is kept in one place; a level missing from
// allDetails could be written but not read back.
std::optional<Detail> detailFromRaw(std::string_view raw)
{
    for (Detail d : allDetails)
        if (rawValue(d) == raw)
            return d;
    return std::nullopt;
}

// Multiplies the automatic bit rate; balanced leaves it as it is.
double bitrateFactor(Detail detail)
{
    switch (detail) {
    case Detail::efficient:
        return 0.65;
    case Detail::balanced:
        return 1.0;
    case Detail::sharp:
        return 1.6;
    }
    return 1.0;
}

std::string_view rawValue(VideoCodec codec)
{
    return codec == VideoCodec::h264 ? "h264" : "hevc";
}

std::optional<VideoCodec> videoCodecFromRaw(std::string_view raw)
{
    for (VideoCodec c : allVideoCodecs)
        if (rawValue(c) == raw)
            return c;
    return std::nullopt;
}

}  // namespace corvandel
