/*
 * Turns timestamped buffers from several sources into one run of fixed-size stereo chunks.
 * append() converts a buffer to 48 kHz float, works out its frame offset from origin_, writes it
 * into the lane of its source and then lets mix() emit what is ready. Positions are counted in 48
 * kHz frames from origin_, and emitted_ marks the boundary: frames before it have left and are not
 * written again. Lanes keep left and right equally long, with base saying which frame their first
 * entry is.
 */
#include "core/media/AudioMixer.h"

#include <algorithm>
#include <cmath>

#include "core/Log.h"
#include "core/media/SampleBuffers.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace corvandel {

struct AudioMixer::Converter {
    SwrContext* context = nullptr;
    AudioFormat input;
    int outputChannels = 2;

    ~Converter() { swr_free(&context); }

    // A converter from `input` to 48 kHz planar float: one channel stays one (the lane writer
    // copies it to both sides, so mono keeps its level), anything else becomes stereo.
    static std::unique_ptr<Converter> make(const AudioFormat& input)
    {
        const int inputRate = int(std::lround(input.sampleRate));
        if (input.channels <= 0 || input.channels > 64 || inputRate <= 0)
            return nullptr;
        // Owned from here on, so a failed setup below also frees the half-made context through the
        // destructor.
        auto converter = std::make_unique<Converter>();
        converter->input = input;
        converter->outputChannels = input.channels == 1 ? 1 : 2;
        AVChannelLayout inputLayout{};
        AVChannelLayout outputLayout{};
        av_channel_layout_default(&inputLayout, input.channels);
        av_channel_layout_default(&outputLayout, converter->outputChannels);
        const AVSampleFormat inputFormat =
            input.sampleFormat == SampleFormat::f32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
        const bool made = swr_alloc_set_opts2(&converter->context, &outputLayout, AV_SAMPLE_FMT_FLTP,
                              int(AudioMixer::sampleRate), &inputLayout, inputFormat, inputRate, 0, nullptr) >= 0 &&
            swr_init(converter->context) >= 0;
        // The context keeps its own copies of the layouts, so these can go whether or not it was
        // made.
        av_channel_layout_uninit(&inputLayout);
        av_channel_layout_uninit(&outputLayout);
        return made ? std::move(converter) : nullptr;
    }
};

std::optional<AudioMixer::Source> AudioMixer::sourceFromRaw(int raw)
{
    switch (raw) {
    case 0:
        return Source::system;
    case 1:
        return Source::microphone;
    default:
        return std::nullopt;
    }
}

AudioMixer::AudioMixer(std::set<Source> sources, Output output)
    : active_(std::move(sources))
    , output_(std::move(output))
{ }

// Defined here, where Converter is complete: the map of unique_ptrs cannot be destroyed with only
// the header's forward declaration.
AudioMixer::~AudioMixer() = default;

float AudioMixer::level(Source source) const
{
    std::lock_guard lock(mutex_);
    const auto found = levels_.find(source);
    return found == levels_.end() ? 0.0f : found->second;
}

void AudioMixer::append(const AudioSample& sample, Source source)
{
    // active_ never changes after construction, so it is read before the lock is taken.
    if (!active_.count(source) || !sample.data || sample.frameCount() == 0 || !sample.time.isValid())
        return;
    const MediaTime t = sample.time;
    std::unique_lock lock(mutex_);
    Converted converted;
    if (!convert(sample, source, converted))
        return;
    // Set only after a successful conversion, so a buffer in an unusable format does not fix the
    // start of the timeline.
    if (!origin_)
        origin_ = t;
    // Negative for a buffer stamped before the first one; write() then skips the part that lies
    // before the boundary.
    std::int64_t offset = (t - *origin_).convertScale(std::int32_t(sampleRate)).value;

    // A buffer far beyond (or far behind) everything held is a broken clock, not a real pause or
    // a late buffer: restart the timeline at it rather than fill, allocate and emit the whole gap.
    std::int64_t furthest = emitted_;
    for (const auto& [laneSource, lane] : lanes_)
        furthest = std::max(furthest, lane.end());
    // With everything held ending at frame 1,000,000, a buffer at 1,480,000 is still a pause and
    // is filled, while one at 1,480,001 restarts the timeline.
    if (offset > furthest + maxGapFrames || offset + converted.frames() < emitted_ - maxGapFrames) {
        Log::capture().notice("sound timeline restarted: a buffer came %.1f s away from the rest",
            double(offset - furthest) / sampleRate);
        // Lanes, origin and count change together, because lane bases and emitted_ mean nothing
        // against another origin. Converters and levels stay.
        lanes_.clear();
        origin_ = t;
        emitted_ = 0;
        offset = 0;
    }
    write(converted, offset, source);
    mix(lock);
}

bool AudioMixer::convert(const AudioSample& sample, Source source, Converted& out)
{
    const AudioFormat& format = sample.format;
    auto& converter = converters_[source];
    // The converter is kept between buffers since the resampler carries samples over from one call
    // to the next; only a change of format replaces it.
    if (!converter || converter->input != format) {
        converter = Converter::make(format);
        if (!converter) {
            converters_.erase(source);
            return false;
        }
    }
    const std::int64_t frames = std::int64_t(sample.frameCount());
    // Room for the resampled frames plus 32 spare for what the resampler held back: 441 frames at
    // 44.1 kHz give 480 + 32 = 512. The check below also turns away NaN, and sizes too large for
    // the int that swr_convert takes.
    const double capacity = std::floor(double(frames) * sampleRate / format.sampleRate) + 32;
    if (!(capacity > 0) || capacity > 1e8)
        return false;
    out.left.assign(std::size_t(capacity), 0.0f);
    if (converter->outputChannels == 2)
        out.right.assign(std::size_t(capacity), 0.0f);
    std::uint8_t* planes[2] = {reinterpret_cast<std::uint8_t*>(out.left.data()),
        out.right.empty() ? nullptr : reinterpret_cast<std::uint8_t*>(out.right.data())};
    const std::uint8_t* input[1] = {sample.data->data()};
    const int got = swr_convert(converter->context, planes, int(capacity), input, int(frames));
    if (got < 0)
        return false;
    // Cut to what was really produced, which may be less than the capacity or even zero; write()
    // ignores an empty result.
    out.left.resize(std::size_t(got));
    if (!out.right.empty())
        out.right.resize(std::size_t(got));
    return true;
}

void AudioMixer::write(const Converted& samples, std::int64_t offset, Source source)
{
    const std::int64_t n = samples.frames();
    if (n == 0)
        return;
    const bool hadLane = lanes_.count(source) != 0;
    // The lane is moved out of the map while it is changed, so each way out below has to put an
    // existing one back. A new lane starts at its first buffer, but not before emitted_.
    Lane lane = hadLane ? std::move(lanes_[source]) : Lane{std::max(offset, emitted_), {}, {}};
    // Everything before `emitted` is never read again; dropping it first keeps a long pause of one
    // source from being filled with silence that is thrown away at once.
    if (hadLane && lane.end() < emitted_) {
        lane.left.clear();
        lane.right.clear();
        lane.base = emitted_;
    }
    // Drops leading frames that were already emitted or lie before the lane's base. With emitted_
    // at 2048, a first buffer of 1000 frames at 1500 loses 548 and writes 452 from frame 2048.
    const std::int64_t skip = std::max({std::int64_t(0), emitted_ - offset, lane.base - offset});
    if (skip >= n) {
        if (hadLane)
            lanes_[source] = std::move(lane);
        return;
    }
    const std::int64_t start = offset + skip;
    // Fills the gap up to the buffer with silence. After this the lane reaches at least to
    // `start`, so the loop below either overwrites a frame or appends the very next one.
    if (lane.end() < start) {
        lane.left.resize(std::size_t(start - lane.base), 0.0f);
        lane.right.resize(std::size_t(start - lane.base), 0.0f);
    }
    const std::vector<float>& right = samples.right.empty() ? samples.left : samples.right;
    float peak = 0;
    for (std::int64_t i = 0; i < n - skip; ++i) {
        // A NaN from a broken source is silence, so it cannot silence the other source in the sum.
        const float l = std::isnan(samples.left[std::size_t(skip + i)]) ? 0.0f : samples.left[std::size_t(skip + i)];
        const float r = std::isnan(right[std::size_t(skip + i)]) ? 0.0f : right[std::size_t(skip + i)];
        const std::int64_t k = start + i - lane.base;
        if (k < std::int64_t(lane.left.size())) {
            lane.left[std::size_t(k)] = l;
            lane.right[std::size_t(k)] = r;
        } else {
            lane.left.push_back(l);
            lane.right.push_back(r);
        }
        peak = std::max({peak, std::fabs(l), std::fabs(r)});
    }
    levels_[source] = std::min(peak, 1.0f);
    lanes_[source] = std::move(lane);
}

void AudioMixer::mix(std::unique_lock<std::mutex>& lock)
{
    if (active_.empty() || !origin_)
        return;
    std::int64_t smallest = INT64_MAX;
    std::int64_t largest = INT64_MIN;
    for (Source source : active_) {
        const auto found = lanes_.find(source);
        // A source that has sent nothing counts as having reached emitted_, so it holds the output
        // back until the lag limit lets the others go on.
        const std::int64_t end = found == lanes_.end() ? emitted_ : found->second.end();
        smallest = std::min(smallest, end);
        largest = std::max(largest, end);
    }
    // With ends at 30,000 and 5,000 the target is max(5,000, 6,000) = 6,000. If 4,096 frames are
    // out, one chunk goes to 5,120 and the remaining 880 wait for more sound.
    const std::int64_t target = std::max(smallest, largest - maxLagFrames);
    while (target - emitted_ >= chunkFrames) {
        std::vector<float> chunk(2 * chunkFrames, 0.0f);
        for (Source source : active_) {
            const auto found = lanes_.find(source);
            if (found == lanes_.end())
                continue;
            const Lane& lane = found->second;
            // Only the part of the chunk the lane covers is added; the rest stays zero. For a lane
            // that ends before the chunk the range is empty.
            const std::int64_t from = std::max(emitted_, lane.base);
            const std::int64_t to = std::min(emitted_ + chunkFrames, lane.end());
            for (std::int64_t f = from; f < to; ++f) {
                const std::size_t at = std::size_t(f - emitted_) * 2;
                chunk[at] += lane.left[std::size_t(f - lane.base)];
                chunk[at + 1] += lane.right[std::size_t(f - lane.base)];
            }
        }
        // Clamped after summing, so 0.8 + 0.7 gives 1.0. Infinities pass through write(), and two
        // of opposite sign add up to NaN, hence the second check.
        for (float& value : chunk)
            value = std::isnan(value) ? 0.0f : std::clamp(value, -1.0f, 1.0f);
        // Computed from the total frame count, so rounding does not add up from chunk to chunk:
        // after 3,072 frames the time is the origin plus 64 ms.
        const MediaTime time = *origin_ + MediaTime::make(emitted_, std::int32_t(sampleRate));
        // Counted and trimmed before the lock is released, so the state is complete while `output`
        // runs. If no sample could be built, the chunk is lost but later ones keep their right
        // times.
        emitted_ += chunkFrames;
        trim();
        if (auto sample = SampleBuffers::audio(chunk, 2, sampleRate, time)) {
            lock.unlock();
            if (output_)
                output_(*sample);
            lock.lock();
        }
    }
}

void AudioMixer::trim()
{
    for (Source source : active_) {
        const auto found = lanes_.find(source);
        if (found == lanes_.end())
            continue;
        Lane& lane = found->second;
        const std::int64_t consumed = std::min(emitted_ - lane.base, std::int64_t(lane.left.size()));
        // Erasing from the front moves all that follows, so it is done about once a second instead
        // of per chunk: from base 0, first at 47 chunks, when 48,128 exceeds 48,000. Base moves by
        // the same amount, which keeps every remaining frame at its place on the timeline. A lane
        // that starts after emitted_ gives a negative count and is left alone.
        if (consumed > keptFrames) {
            lane.left.erase(lane.left.begin(), lane.left.begin() + consumed);
            lane.right.erase(lane.right.begin(), lane.right.begin() + consumed);
            lane.base += consumed;
        }
    }
}

}  // namespace corvandel
