/*
 * Works on nested views of one byte buffer: a reader splits its range into boxes, a box's body
 * becomes the range of the next reader, and the two lookup functions descend this way by type
 * name. Apart from the type names no bytes are copied, so the vector passed in must outlive the
 * readers and boxes made from it. Input that ends too early throws instead of giving partial
 * values.
 */
#pragma once
// A small reader of the fragmented-MP4 boxes the tests look at: each track's time scale in the
// initialization segment, and each track fragment's decode time and length in a media segment.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvandel::testing {

class BoxReader {
public:
    BoxReader(const std::uint8_t* data, std::size_t size)
        : data_(data)
        , size_(size)
    { }

    // Body and size leave out the header: a 24-byte box with an 8-byte header has a size of 16.
    struct Box {
        std::string type;
        const std::uint8_t* body;
        std::size_t size;
    };

    // The boxes directly inside.
    std::vector<Box> children() const
    {
        std::vector<Box> boxes;
        std::size_t at = 0;
        // Fewer than 8 remaining bytes cannot hold a header, so the walk ends there without an
        // error.
        while (at + 8 <= size_) {
            std::uint64_t length = read(at, 4);
            std::size_t header = 8;
            // A length of 1 means the real length follows the type as 8 bytes, making the header
            // 16 bytes long.
            if (length == 1) {
                length = read(at + 8, 8);
                header = 16;
            }
            if (length < header || at + length > size_)
                throw std::runtime_error("broken box");
            boxes.push_back({std::string(reinterpret_cast<const char*>(data_ + at + 4), 4), data_ + at + header,
                std::size_t(length) - header});
            at += std::size_t(length);
        }
        return boxes;
    }

    // Values are big-endian: the bytes 00 00 01 02 give 258. Offsets count from the start of this
    // reader's range, and at most 8 bytes fit the result.
    std::uint64_t read(std::size_t at, int bytes) const
    {
        if (at + std::size_t(bytes) > size_)
            throw std::runtime_error("box too short");
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = value << 8 | data_[at + std::size_t(i)];
        return value;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

inline std::vector<BoxReader::Box> childrenOf(const BoxReader::Box& box)
{
    return BoxReader(box.body, box.size).children();
}

// Track id → time scale, from the initialization segment's moov.
inline std::map<std::uint32_t, std::uint32_t> trackTimeScales(const std::vector<std::uint8_t>& initialization)
{
    std::map<std::uint32_t, std::uint32_t> scales;
    for (const auto& top : BoxReader(initialization.data(), initialization.size()).children()) {
        if (top.type != "moov")
            continue;
        for (const auto& trak : childrenOf(top)) {
            if (trak.type != "trak")
                continue;
            std::uint32_t id = 0, scale = 0;
            for (const auto& part : childrenOf(trak)) {
                const BoxReader r(part.body, part.size);
                // Version 1 stores the creation and modification times in 8 bytes each instead of
                // 4, so the id moves from 4 + 4 + 4 = 12 to 4 + 8 + 8 = 20. The time scale in mdhd
                // sits at the same offsets.
                if (part.type == "tkhd")
                    id = std::uint32_t(r.read(r.read(0, 1) == 1 ? 20 : 12, 4));
                if (part.type == "mdia") {
                    for (const auto& inner : childrenOf(part)) {
                        const BoxReader m(inner.body, inner.size);
                        if (inner.type == "mdhd")
                            scale = std::uint32_t(m.read(m.read(0, 1) == 1 ? 20 : 12, 4));
                    }
                }
            }
            // A trak without tkhd lands under id 0, and one without mdhd gets scale 0.
            scales[id] = scale;
        }
    }
    return scales;
}

struct TrackFragment {
    std::uint32_t trackId = 0;
    std::uint64_t decodeTime = 0;  // in the track's time scale
    std::uint64_t duration = 0;    // sum of the sample durations
    std::uint32_t samples = 0;
};

// The track fragments of one media segment's moof, in order.
inline std::vector<TrackFragment> trackFragments(const std::vector<std::uint8_t>& mediaSegment)
{
    std::vector<TrackFragment> fragments;
    for (const auto& top : BoxReader(mediaSegment.data(), mediaSegment.size()).children()) {
        if (top.type != "moof")
            continue;
        for (const auto& traf : childrenOf(top)) {
            if (traf.type != "traf")
                continue;
            TrackFragment fragment;
            std::uint32_t defaultDuration = 0;
            for (const auto& part : childrenOf(traf)) {
                const BoxReader r(part.body, part.size);
                // The first byte is the version and the other three are flags, so the mask removes
                // the version.
                const std::uint32_t flags = std::uint32_t(r.read(0, 4) & 0xffffff);
                if (part.type == "tfhd") {
                    fragment.trackId = std::uint32_t(r.read(4, 4));
                    std::size_t at = 8;
                    // Optional fields are present only when their flag is set, so the offset has
                    // to be built up in order. With flags 0x0a, the default duration is at 8 + 4 =
                    // 12.
                    at += (flags & 0x01) ? 8 : 0;
                    at += (flags & 0x02) ? 4 : 0;
                    if (flags & 0x08)
                        defaultDuration = std::uint32_t(r.read(at, 4));
                } else if (part.type == "tfdt") {
                    fragment.decodeTime = r.read(4, r.read(0, 1) == 1 ? 8 : 4);
                } else if (part.type == "trun") {
                    const std::uint32_t count = std::uint32_t(r.read(4, 4));
                    std::size_t at = 8 + ((flags & 0x01) ? 4 : 0) + ((flags & 0x04) ? 4 : 0);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        if (flags & 0x100) {
                            fragment.duration += r.read(at, 4);
                            at += 4;
                        } else {
                            // Relies on tfhd coming before trun. Three samples with a default of
                            // 1024 add 3072; with no default given they add 0.
                            fragment.duration += defaultDuration;
                        }
                        // Steps over the sample's size, flags and composition offset where
                        // present. With flags 0x301 a sample takes 8 bytes: duration and size.
                        at += ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
                    }
                    // Adds rather than assigns, since a fragment may hold several truns.
                    fragment.samples += count;
                }
            }
            fragments.push_back(fragment);
        }
    }
    return fragments;
}

}  // namespace corvandel::testing
