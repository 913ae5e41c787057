#pragma once
// The mp4 muxer in fragmented mode, writing into memory through a custom AVIOContext, split into
// an initialization segment and one media segment (moof + mdat) per fragment.
//
// Threads: used by one thread only (the encoder/muxer thread).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVIOContext;
struct AVPacket;
struct AVStream;
}

namespace corvandel {

class FragmentedMp4 {
public:
    enum class Track { video = 0, audio = 1 };

    struct Output {
        bool initialization = false;
        std::vector<std::uint8_t> bytes;
        std::vector<double> trackSeconds;  // media: each track's duration in the fragment
    };

    // `audio` may be null. Throws std::runtime_error when the muxer cannot be set up.
    FragmentedMp4(const AVCodecContext* video, const AVCodecContext* audio, bool tagHvc1);
    ~FragmentedMp4();

    FragmentedMp4(const FragmentedMp4&) = delete;
    FragmentedMp4& operator=(const FragmentedMp4&) = delete;

    // Writes the file header; FFmpeg's error code (< 0) on failure.
    int start();
    // Writes one packet whose times are in `timeBase` units of the encoder (num/den); the packet
    // is changed (rescaled) in place. FFmpeg's error code on failure.
    int write(AVPacket* packet, Track track, int timeBaseNum, int timeBaseDen);
    // Closes the current fragment. Gives the initialization segment the first time the header
    // comes out, and the fragment when it held any samples. FFmpeg's error code on failure.
    int flushFragment(std::vector<Output>& out);
    // Ends the file (nothing more is produced).
    void end();

private:
    struct TrackSpan {
        double firstSeconds = 0;
        double endSeconds = 0;
        bool any = false;
    };
    void release();
    static int writeCallback(void* opaque, std::uint8_t* data, int size);
    void takeOutput(std::vector<Output>& out, bool& tookFragment);

    AVFormatContext* format_ = nullptr;
    AVIOContext* io_ = nullptr;
    AVStream* streams_[2] = {nullptr, nullptr};
    std::vector<std::uint8_t> pending_;
    bool headerWritten_ = false;
    bool initDelivered_ = false;
    bool ended_ = false;
    TrackSpan spans_[2];
};

}  // namespace corvandel
