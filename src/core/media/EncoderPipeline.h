#pragma once
// The encoder/muxer thread behind the segment writer: a small bounded queue of frames and sound,
// the video and AAC encoders, key frames forced by time, and the cut of media segments just before
// the first key frame at or after the segment length.
//
// Key frames: only the forced ones. A frame is forced when it lies within half a frame of, or past,
// the next key time: the last key frame plus the key-frame interval, or the current segment's start
// plus the segment length, whichever comes first. A frame that arrives more than half a frame past
// that time (a still screen sends one frame per half second) first has the previous picture
// repeated at that time as the key frame: what is shown does not change, and so segments last the
// segment length and key frames keep the interval whatever the spacing of the frames.
//
// Sound starts at the first frame's time: a leading gap is silence like any later one, so both
// tracks of every fragment begin together. Sound goes into the fragment being written up to that
// fragment's end: the segment-closing key frame the encoder holds (pendingCuts_), or while none is
// known the earliest time one can come; later sound waits for the cut. The encoder may hold the
// picture for seconds on a still screen, but never lets sound run past it.
//
// Threads: offerVideo/offerAudio/start/finish from one thread at a time (the writer queue);
// failed()/failure()/wantsFrameAt() from any thread. `deliver` runs on the pipeline's own thread (the delivery
// thread); an exception from it fails the pipeline with its text.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/media/FragmentedMp4.h"
#include "core/media/SegmentWriter.h"

extern "C" {
struct AVAudioFifo;
struct AVFrame;
struct SwrContext;
struct SwsContext;
}

namespace corvandel {

class EncoderPipeline {
public:
    static constexpr int videoTicksPerSecond = 90'000;
    // Room in front of the encoder: about a quarter second of 30 fps video, and over
    // ten seconds of mixer chunks (small; the mixer may hand over a filled gap at once). A full
    // queue is "not ready".
    static constexpr std::size_t videoCapacity = 8;
    static constexpr std::size_t audioCapacity = 512;
    // Longer key-frame intervals are taken as this (a day), so that no interval overflows a tick.
    static constexpr double maxKeyFrameIntervalSeconds = 86'400;
    // A gap of frames longer than this many key times gets key frames on its first ones only.
    static constexpr int maxRepeatedKeyFrames = 4;

    using Deliver = std::function<void(FragmentedMp4::Output)>;

    // Throws SegmentWriterError::cannotAddInput("video" / "audio") when an encoder cannot be set up.
    EncoderPipeline(
        const VideoSettings& video, const std::optional<AudioSettings>& audio, double segmentSeconds, Deliver deliver);
    // Abandons queued work; delivers nothing more.
    ~EncoderPipeline();

    EncoderPipeline(const EncoderPipeline&) = delete;
    EncoderPipeline& operator=(const EncoderPipeline&) = delete;

    int audioTicksPerSecond() const { return audioRate_; }

    // Writes the header and starts the thread.
    void start();
    // Queues a frame at `tick` (1/90,000 s from the first frame); `durationTicks` ≤ 0 when unknown.
    // Waits up to `wait` for room; false when there was none.
    bool offerVideo(std::shared_ptr<const PixelBuffer> pixels, std::int64_t tick, std::int64_t durationTicks,
        std::chrono::milliseconds wait);
    // Queues sound at `tick` (1/audioTicksPerSecond s from the first frame).
    bool offerAudio(AudioSample sample, std::int64_t tick, std::chrono::milliseconds wait);
    // Encodes what is queued, closes the last segment, delivers it, stops the thread and frees the
    // encoders.
    void finish();

    // True when another frame at `tick` would bring a segment out sooner: the encoder holds a
    // segment's closing key frame and gives it out only after more frames, or a frame at `tick`
    // would close the segment. False while frames still wait in front of the encoder. Any thread.
    bool wantsFrameAt(std::int64_t tick) const;

    bool failed() const { return failed_.load(); }
    std::optional<std::string> failure() const;
    // The video encoder's global header (ParameterSets.cpp); any thread.
    std::vector<std::uint8_t> videoParameterSets() const;

    // True when the planes of `pixels` lie inside its bytes.
    static bool isWellFormed(const PixelBuffer& pixels);
    // The key-frame interval in video ticks: at least 1, at most maxKeyFrameIntervalSeconds.
    static std::int64_t keyFrameIntervalTicks(double seconds);

private:
    struct Item {
        enum class Kind { video, audio, finish } kind = Kind::video;
        std::shared_ptr<const PixelBuffer> pixels;
        AudioSample audio;
        std::int64_t tick = 0;
        std::int64_t durationTicks = 0;
    };
    struct PacketDeleter {
        void operator()(AVPacket* packet) const;
    };
    using Packet = std::unique_ptr<AVPacket, PacketDeleter>;

    bool offer(Item item, std::chrono::milliseconds wait);
    void releaseEncoders();
    void run();
    void fail(const std::string& text);
    void fail(int ffmpegError);

    int encodeVideo(const Item& item);
    int encodeFrame(const std::shared_ptr<const PixelBuffer>& pixels, std::int64_t tick, bool key);
    std::int64_t nextKeyTick() const;
    void publishCutState();
    AVFrame* frameFor(const std::shared_ptr<const PixelBuffer>& pixels);
    int receiveVideoPackets();
    int onVideoPacket(Packet packet);
    int writeVideo(Packet packet);

    int encodeAudio(const Item& item);
    AVFrame* convertAudio(const AudioSample& sample);
    int fillAudio(std::int64_t frames);
    int encodeAudioFrames(bool includingPartial);
    int receiveAudioPackets();
    std::int64_t audioLimitTick() const;
    int writeAudioBefore(std::int64_t videoTick);
    int writeOldestAudio();

    int fillLeadingSilence(std::int64_t videoTick);
    int flushFragment();
    int drainAndEnd();

    const VideoSettings videoSettings_;
    const bool hasAudio_;
    const int audioRate_;
    const std::int64_t segmentLengthTicks_;
    const std::int64_t halfFrameTicks_;
    const std::int64_t segmentTicks_;  // a cut needs a key frame this far into the fragment
    const std::int64_t keyTicks_;
    const Deliver deliver_;
    std::vector<std::uint8_t> parameterSets_;  // written by the constructor only

    // Encoding state: touched by the pipeline thread only (and by start() before it runs).
    AVCodecContext* video_ = nullptr;
    AVCodecContext* audio_ = nullptr;
    std::unique_ptr<FragmentedMp4> mp4_;
    SwsContext* scaler_ = nullptr;
    SwrContext* resampler_ = nullptr;
    std::optional<AudioFormat> resamplerInput_;
    AVAudioFifo* fifo_ = nullptr;
    bool soundArrived_ = false;
    std::int64_t fifoStartTick_ = 0;  // audio tick of the fifo's first sample
    std::int64_t nextInputTick_ = 0;  // audio tick where the next sound is expected
    // Frames given to the encoder: the last one, the last forced key frame, the segment's start.
    std::shared_ptr<const PixelBuffer> lastPixels_;
    std::int64_t lastInputTick_ = -1;
    std::int64_t lastKeyTick_ = 0;
    std::int64_t segmentStartTick_ = 0;
    std::int64_t lastInputDurationTicks_ = 0;
    std::int64_t fragmentStartTick_ = 0;
    std::int64_t lastWrittenVideoTick_ = -1;
    Packet held_;                           // the newest video packet, written once the next one gives its duration
    std::deque<std::int64_t> pendingCuts_;  // key frames given to the encoder that will close a segment
    std::deque<Packet> pendingAudio_;       // sound beyond the end of the fragment being written

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> items_;       // guarded by mutex_
    std::size_t queuedVideo_ = 0;  // guarded by mutex_
    std::size_t queuedAudio_ = 0;  // guarded by mutex_
    bool aborting_ = false;        // guarded by mutex_
    std::string failure_;          // guarded by mutex_
    std::atomic<bool> failed_{false};
    // Copies of pendingCuts_.size() and segmentStartTick_ + segmentTicks_ for other threads.
    std::atomic<int> cutsInEncoder_{0};
    std::atomic<std::int64_t> nextCutTick_{0};
    std::thread thread_;
};

}  // namespace corvandel
