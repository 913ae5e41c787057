/*
 * Turns an encoder's parameter sets into the codecs text of a take, with a fixed text when they
 * yield none. videoText() picks the path by the first byte: a configuration record has its profile
 * bytes at fixed offsets, while a start-code stream is split into units, searched for the sequence
 * parameter set and stripped of escape bytes first. Both paths end in avcText() or hevcText(), and
 * fromParameterSets() adds the sound part.
 */
#include "app/model/CodecsText.h"

#include <cstdio>

#include "app/capture/ScreenRecorder.h"

namespace corvandel {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The NAL units of an Annex B stream, without their start codes.
std::vector<Bytes> annexBUnits(const Bytes& stream)
{
    // Bytes before the first start code are dropped, and a stream without one gives no units. For
    // example, 00 00 01 67 64 00 00 00 01 68 gives {67 64} and {68}.
    std::vector<Bytes> units;
    std::size_t i = 0;
    auto startCodeAt = [&](std::size_t at) {
        return at + 2 < stream.size() && stream[at] == 0 && stream[at + 1] == 0 && stream[at + 2] == 1;
    };
    while (i < stream.size() && !startCodeAt(i))
        ++i;
    while (i < stream.size()) {
        // startCodeAt() has checked that three bytes remain, so i reaches the end at most. A start
        // code that closes the stream yields an empty unit, which videoText() skips.
        i += 3;
        std::size_t end = i;
        while (end < stream.size() && !startCodeAt(end))
            ++end;
        std::size_t last = end;
        // A four-byte start code leaves its leading zero at the end of the previous unit.
        while (last > i && end < stream.size() && stream[last - 1] == 0)
            --last;
        units.emplace_back(stream.begin() + std::ptrdiff_t(i), stream.begin() + std::ptrdiff_t(last));
        i = end;
    }
    return units;
}

// Removes the emulation-prevention bytes (00 00 03 → 00 00).
Bytes rawPayload(const Bytes& unit)
{
    Bytes raw;
    int zeros = 0;
    for (const std::uint8_t byte : unit) {
        // The count restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03 bytes. Left
        // in, they would shift the profile and level away from the fixed offsets read later.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        raw.push_back(byte);
        zeros = byte == 0 ? zeros + 1 : 0;
    }
    return raw;
}

std::string avcText(std::uint8_t profile, std::uint8_t constraints, std::uint8_t level)
{
    char text[32];
    std::snprintf(text, sizeof text, "avc1.%02X%02X%02X", profile, constraints, level);
    return text;
}

// From the 12 bytes of a general profile_tier_level: space/tier/profile, 4 compatibility bytes,
// 6 constraint bytes, level.
std::string hevcText(const std::uint8_t* ptl)
{
    static const char* const spaces[] = {"", "A", "B", "C"};
    const int space = ptl[0] >> 6;
    const bool highTier = (ptl[0] >> 5) & 1;
    const int profile = ptl[0] & 0x1f;
    std::uint32_t flags = (std::uint32_t(ptl[1]) << 24) | (std::uint32_t(ptl[2]) << 16) | (std::uint32_t(ptl[3]) << 8) |
        std::uint32_t(ptl[4]);
    // The text carries the compatibility flags in reverse bit order: 60 00 00 00 has bits 30 and
    // 29 set, which become bits 1 and 2 and print as 6.
    std::uint32_t reversed = 0;
    for (int bit = 0; bit < 32; ++bit)
        reversed |= ((flags >> bit) & 1u) << (31 - bit);
    // The longest possible text has 40 characters, so length stays inside the buffer and the
    // remaining size passed below cannot wrap.
    char text[96];
    int length = std::snprintf(
        text, sizeof text, "hvc1.%s%d.%X.%c%d", spaces[space], profile, reversed, highTier ? 'H' : 'L', int(ptl[11]));
    // Trailing zero bytes are left out but zeros between others stay: B0 00 00 00 00 00 prints
    // .B0, and six zeros print nothing.
    int lastConstraint = -1;
    for (int i = 0; i < 6; ++i)
        if (ptl[5 + i])
            lastConstraint = i;
    for (int i = 0; i <= lastConstraint; ++i)
        length += std::snprintf(text + length, sizeof text - std::size_t(length), ".%X", ptl[5 + i]);
    return text;
}

}  // namespace

namespace codecs {

std::string fixedText(VideoCodec codec, bool sound)
{
    std::string text = codec == VideoCodec::hevc ? "hvc1.1.6.L150.B0" : "avc1.640028";
    if (sound)
        text += ",mp4a.40.2";
    return text;
}

std::optional<std::string> videoText(VideoCodec codec, const Bytes& parameterSets)
{
    if (parameterSets.empty())
        return std::nullopt;
    // A start-code stream opens with a zero byte, so a leading 1, the record's version, tells the
    // two forms apart.
    if (parameterSets[0] == 1) {
        // A decoder configuration record (avcC or hvcC).
        if (codec == VideoCodec::h264 && parameterSets.size() >= 4)
            return avcText(parameterSets[1], parameterSets[2], parameterSets[3]);
        // One version byte, then the 12 bytes that hevcText() reads.
        if (codec == VideoCodec::hevc && parameterSets.size() >= 13)
            return hevcText(parameterSets.data() + 1);
        return std::nullopt;
    }
    for (const Bytes& unit : annexBUnits(parameterSets)) {
        if (unit.empty())
            continue;
        // Not empty when the unit is not, because the first byte is always kept; raw[0] is
        // therefore valid below.
        const Bytes raw = rawPayload(unit);
        if (codec == VideoCodec::h264 && (raw[0] & 0x1f) == 7 && raw.size() >= 4)
            return avcText(raw[1], raw[2], raw[3]);
        // HEVC: a two-byte header (type 33 is the SPS), then one byte of ids and the sub-layer
        // count, then the general profile_tier_level.
        if (codec == VideoCodec::hevc && ((raw[0] >> 1) & 0x3f) == 33 && raw.size() >= 15)
            return hevcText(raw.data() + 3);
    }
    return std::nullopt;
}

std::string fromParameterSets(VideoCodec codec, const Bytes& parameterSets, bool sound)
{
    const auto video = videoText(codec, parameterSets);
    if (!video)
        return fixedText(codec, sound);
    return sound ? *video + ",mp4a.40.2" : *video;
}

}  // namespace codecs

std::vector<std::uint8_t> videoParameterSetsOf(ScreenRecorder& recorder)
{
    return recorder.writer().videoParameterSets();
}

}  // namespace corvandel
