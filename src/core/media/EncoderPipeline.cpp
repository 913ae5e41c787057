#include "core/media/EncoderPipeline.h"

#include <algorithm>
#include <cmath>
#include <malloc.h>
#include <mutex>
#include <pthread.h>
#include <sched.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace corvandel {
namespace {

std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// libx264 and libx265 report every stream's settings at info level on stderr; the program's own
// log says what matters.
void quietenFfmpeg()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (av_log_get_level() > AV_LOG_ERROR)
            av_log_set_level(AV_LOG_ERROR);
    });
}

// glibc raises its mmap threshold to the size of every mapped block freed, up to 32 MiB, so after
// the first take the encoders' frame pools and capture's pictures come from the arenas of the
// threads that made them. Those threads end with the take and the arenas keep the memory: each
// take left tens of megabytes behind. Worse, x264 advises huge pages on its large blocks, and
// khugepaged fills freed parts of such an arena back in, so malloc_trim() cannot help. A fixed
// threshold keeps every block of a megabyte or more mapped on its own and given back when freed;
// capture reuses its pictures (PixelBufferPool), so no frame pays for mapping one.
void keepLargeBlocksOutOfArenas()
{
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, 1 << 20); });
}

int allowedCpuCount()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    return std::max(1, CPU_COUNT(&allowed));
}

void freeContext(AVCodecContext*& context)
{
    avcodec_free_context(&context);
}

AVCodecContext* openVideoEncoder(const VideoSettings& settings)
{
    const bool hevc = settings.codec == VideoCodec::hevc;
    const AVCodec* codec = avcodec_find_encoder_by_name(hevc ? "libx265" : "libx264");
    if (!codec || settings.width <= 0 || settings.height <= 0 || settings.fps <= 0)
        return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    context->width = settings.width;
    context->height = settings.height;
    context->pix_fmt = AV_PIX_FMT_YUV420P;  // libx265 takes no NV12
    context->time_base = AVRational{1, EncoderPipeline::videoTicksPerSecond};
    context->framerate = AVRational{settings.fps, 1};
    context->bit_rate = settings.bitrate;
    context->gop_size = settings.maxKeyFrameIntervalFrames();
    // The pipeline forces every key frame by time; the encoder's own frame-count limit would fire
    // a frame early and make two key frames in a row.
    const char* ownKeyFramesOff = hevc ? "keyint=-1" : "keyint=infinite";
    context->max_b_frames = 0;
    // Without a global header the sample description lacks a usable avcC/hvcC.
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // Capture converts RGB with the BT.601 matrix into limited range.
    context->colorspace = AVCOL_SPC_SMPTE170M;
    context->color_primaries = AVCOL_PRI_SMPTE170M;
    context->color_trc = AVCOL_TRC_SMPTE170M;
    context->color_range = AVCOL_RANGE_MPEG;

    AVDictionary* options = nullptr;
    if (hevc) {
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "profile", "main", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        // Key frames come by time only, closed GOPs, and x265 stays off stderr. Two frame threads:
        // with fewer than four CPUs x265 takes one, which leaves half of a two-core machine idle
        // and 1080p30 short of real time. Slower settings code screens much better (blocks of 8 in
        // 16-pixel units: +6 dB SSIM on text) but cost about 1.4 times the CPU, more than two cores
        // have (bench/quality). x265's workers set their own CPU affinity (the whole NUMA node),
        // ignoring the process's; sizing the pool to the CPUs this process may use keeps it to
        // what it was given.
        const std::string params = std::string("bframes=0:scenecut=0:open-gop=0:log-level=none:") + ownKeyFramesOff +
            ":frame-threads=2:pools=" + std::to_string(allowedCpuCount());
        av_dict_set(&options, "x265-params", params.c_str(), 0);
    } else {
        // Screens are mostly text. Hexagon motion search with sub-pixel refinement and a 10-frame
        // look-ahead with macroblock-tree rate control keep scrolling text sharp for about a tenth
        // more CPU (bench/quality); no tune for latency, which a 4 s segment does not need (a
        // still screen's segment comes out a few seconds later). Frame threads are fixed by the
        // picture's size and rate, not by the machine: fewer code better, two keep 1080p60 in
        // real time on two cores, larger pictures get more.
        av_dict_set(&options, "preset", "superfast", 0);
        av_dict_set(&options, "profile", "high", 0);
        av_dict_set(&options, "forced-idr", "1", 0);
        const double pixelRate = double(settings.width) * settings.height * settings.fps;
        const int threads = std::clamp(int(std::ceil(pixelRate / (1920.0 * 1080 * 30))), 2, 8);
        const std::string params = std::string("bframes=0:scenecut=0:") + ownKeyFramesOff +
            ":me=hex:subme=2:rc-lookahead=10:mbtree=1:threads=" + std::to_string(threads);
        av_dict_set(&options, "x264-params", params.c_str(), 0);
    }
    const int result = avcodec_open2(context, codec, &options);
    av_dict_free(&options);
    if (result < 0)
        freeContext(context);
    return context;
}

AVCodecContext* openAudioEncoder(const AudioSettings& settings, int rate)
{
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec || rate <= 0 || settings.channels <= 0 || settings.channels > 8)
        return nullptr;
    AVCodecContext* context = avcodec_alloc_context3(codec);
    if (!context)
        return nullptr;
    context->sample_fmt = AV_SAMPLE_FMT_FLTP;
    context->sample_rate = rate;
    av_channel_layout_default(&context->ch_layout, settings.channels);
    context->bit_rate = settings.bitrate;
    context->time_base = AVRational{1, rate};
    context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(context, codec, nullptr) < 0)
        freeContext(context);
    return context;
}

AVPixelFormat pixelFormatOf(PixelFormat format)
{
    switch (format) {
    case PixelFormat::i420:
        return AV_PIX_FMT_YUV420P;
    case PixelFormat::nv12:
        return AV_PIX_FMT_NV12;
    case PixelFormat::bgra:
        return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

void releasePixels(void* opaque, std::uint8_t*)
{
    delete static_cast<std::shared_ptr<const PixelBuffer>*>(opaque);
}

}  // namespace

void EncoderPipeline::PacketDeleter::operator()(AVPacket* packet) const
{
    av_packet_free(&packet);
}

EncoderPipeline::EncoderPipeline(
    const VideoSettings& video, const std::optional<AudioSettings>& audio, double segmentSeconds, Deliver deliver)
    : videoSettings_(video)
    , hasAudio_(audio.has_value())
    , audioRate_(audio ? int(std::lround(audio->sampleRate)) : 48'000)
    , segmentLengthTicks_(keyFrameIntervalTicks(segmentSeconds))
    , halfFrameTicks_(videoTicksPerSecond / (2 * std::max(1, video.fps)))
    // Capture stamps frames a few milliseconds off the ideal grid: half a frame of slack keeps a
    // key frame that lands a hair early from pushing the cut later.
    , segmentTicks_(std::max<std::int64_t>(0, segmentLengthTicks_ - halfFrameTicks_))
    , keyTicks_(keyFrameIntervalTicks(video.keyframeInterval))
    , deliver_(std::move(deliver))
    , nextCutTick_(segmentTicks_)
{
    quietenFfmpeg();
    keepLargeBlocksOutOfArenas();
    video_ = openVideoEncoder(video);
    if (!video_)
        throw SegmentWriterError::cannotAddInput("video");
    if (video_->extradata && video_->extradata_size > 0)
        parameterSets_.assign(video_->extradata, video_->extradata + video_->extradata_size);
    if (audio) {
        audio_ = openAudioEncoder(*audio, audioRate_);
        fifo_ = audio_ ? av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, audio_->ch_layout.nb_channels, 4096) : nullptr;
        if (!fifo_) {
            freeContext(audio_);
            freeContext(video_);
            throw SegmentWriterError::cannotAddInput("audio");
        }
    }
    try {
        mp4_ = std::make_unique<FragmentedMp4>(video_, audio_, video.codec == VideoCodec::hevc);
    } catch (const std::exception&) {
        if (fifo_)
            av_audio_fifo_free(fifo_);
        freeContext(audio_);
        freeContext(video_);
        throw SegmentWriterError::cannotAddInput("video");
    }
}

EncoderPipeline::~EncoderPipeline()
{
    {
        std::lock_guard lock(mutex_);
        aborting_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    releaseEncoders();
}

void EncoderPipeline::releaseEncoders()
{
    held_.reset();
    pendingAudio_.clear();
    lastPixels_.reset();
    mp4_.reset();
    if (fifo_)
        av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    swr_free(&resampler_);
    sws_freeContext(scaler_);
    scaler_ = nullptr;
    freeContext(audio_);
    freeContext(video_);
}

void EncoderPipeline::start()
{
    const int result = mp4_->start();
    if (result < 0)
        fail(result);
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "corvandel.mux");
}

bool EncoderPipeline::offerVideo(std::shared_ptr<const PixelBuffer> pixels, std::int64_t tick,
    std::int64_t durationTicks, std::chrono::milliseconds wait)
{
    Item item;
    item.kind = Item::Kind::video;
    item.pixels = std::move(pixels);
    item.tick = tick;
    item.durationTicks = durationTicks;
    return offer(std::move(item), wait);
}

bool EncoderPipeline::offerAudio(AudioSample sample, std::int64_t tick, std::chrono::milliseconds wait)
{
    Item item;
    item.kind = Item::Kind::audio;
    item.audio = std::move(sample);
    item.tick = tick;
    return offer(std::move(item), wait);
}

bool EncoderPipeline::offer(Item item, std::chrono::milliseconds wait)
{
    const bool video = item.kind == Item::Kind::video;
    std::unique_lock lock(mutex_);
    auto hasRoom = [&] { return aborting_ || (video ? queuedVideo_ < videoCapacity : queuedAudio_ < audioCapacity); };
    if (!hasRoom() && (wait.count() <= 0 || !changed_.wait_for(lock, wait, hasRoom)))
        return false;
    if (aborting_)
        return false;
    (video ? queuedVideo_ : queuedAudio_) += 1;
    items_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void EncoderPipeline::finish()
{
    if (!thread_.joinable())
        return;
    {
        std::lock_guard lock(mutex_);
        Item item;
        item.kind = Item::Kind::finish;
        items_.push_back(std::move(item));
    }
    changed_.notify_all();
    thread_.join();
    // A finished take's recorder may live on for a while (until its uploads are sent): the
    // encoders' frames and threads go now.
    releaseEncoders();
}

bool EncoderPipeline::wantsFrameAt(std::int64_t tick) const
{
    if (failed() || (cutsInEncoder_.load() == 0 && tick < nextCutTick_.load()))
        return false;
    std::lock_guard lock(mutex_);
    return queuedVideo_ == 0 && !aborting_;
}

std::optional<std::string> EncoderPipeline::failure() const
{
    if (!failed_.load())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    return failure_;
}

void EncoderPipeline::fail(const std::string& text)
{
    std::lock_guard lock(mutex_);
    if (failed_.load())
        return;
    failure_ = text.empty() ? "unknown" : text;
    failed_.store(true);
}

void EncoderPipeline::fail(int ffmpegError)
{
    fail(errorText(ffmpegError));
}

void EncoderPipeline::run()
{
    for (;;) {
        Item item;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return aborting_ || !items_.empty(); });
            if (aborting_)
                return;
            item = std::move(items_.front());
            items_.pop_front();
            if (item.kind == Item::Kind::video)
                --queuedVideo_;
            else if (item.kind == Item::Kind::audio)
                --queuedAudio_;
        }
        changed_.notify_all();
        if (item.kind == Item::Kind::finish) {
            if (!failed()) {
                const int result = drainAndEnd();
                if (result < 0)
                    fail(result);
            }
            mp4_->end();
            return;
        }
        if (failed())
            continue;
        const int result = item.kind == Item::Kind::video ? encodeVideo(item) : encodeAudio(item);
        if (result < 0)
            fail(result);
    }
}

bool EncoderPipeline::isWellFormed(const PixelBuffer& pixels)
{
    if (pixels.width <= 0 || pixels.height <= 0)
        return false;
    const int chromaHeight = (pixels.height + 1) / 2;
    const int chromaWidth = (pixels.width + 1) / 2;
    struct Plane {
        int minimumStride;
        int rows;
    };
    std::array<Plane, 3> planes{};
    switch (pixels.format) {
    case PixelFormat::i420:
        planes = {
            Plane{pixels.width, pixels.height}, Plane{chromaWidth, chromaHeight}, Plane{chromaWidth, chromaHeight}};
        break;
    case PixelFormat::nv12:
        planes = {Plane{pixels.width, pixels.height}, Plane{chromaWidth * 2, chromaHeight}, Plane{0, 0}};
        break;
    case PixelFormat::bgra:
        planes = {Plane{pixels.width * 4, pixels.height}, Plane{0, 0}, Plane{0, 0}};
        break;
    }
    for (std::size_t i = 0; i < planes.size(); ++i) {
        if (planes[i].rows == 0)
            continue;
        if (pixels.strides[i] < planes[i].minimumStride)
            return false;
        const std::size_t end = pixels.offsets[i] + std::size_t(pixels.strides[i]) * std::size_t(planes[i].rows);
        if (end > pixels.bytes.size())
            return false;
    }
    return true;
}

std::int64_t EncoderPipeline::keyFrameIntervalTicks(double seconds)
{
    if (std::isnan(seconds))
        return 1;
    const double bounded = std::clamp(seconds, 0.0, maxKeyFrameIntervalSeconds);
    return std::max<std::int64_t>(1, std::llround(bounded * videoTicksPerSecond));
}

// ---- video

AVFrame* EncoderPipeline::frameFor(const std::shared_ptr<const PixelBuffer>& pixels)
{
    const PixelBuffer& p = *pixels;
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->width = video_->width;
    frame->height = video_->height;
    frame->format = AV_PIX_FMT_YUV420P;
    if (p.format == PixelFormat::i420 && p.width == video_->width && p.height == video_->height) {
        // Hand the capture's planes to the encoder without a copy; the buffer keeps them alive.
        auto* holder = new std::shared_ptr<const PixelBuffer>(pixels);
        frame->buf[0] = av_buffer_create(
            const_cast<std::uint8_t*>(p.bytes.data()), p.bytes.size(), &releasePixels, holder, AV_BUFFER_FLAG_READONLY);
        if (!frame->buf[0]) {
            delete holder;
            av_frame_free(&frame);
            return nullptr;
        }
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = const_cast<std::uint8_t*>(p.plane(i));
            frame->linesize[i] = p.strides[std::size_t(i)];
        }
        return frame;
    }
    // Another format or size: convert (BT.601, limited range, like capture's own conversion).
    if (av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    const AVPixelFormat source = pixelFormatOf(p.format);
    scaler_ = sws_getCachedContext(scaler_, p.width, p.height, source, video_->width, video_->height,
        AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler_) {
        av_frame_free(&frame);
        return nullptr;
    }
    const std::uint8_t* planes[4] = {};
    int strides[4] = {};
    for (int i = 0; i < p.planeCount(); ++i) {
        planes[i] = p.plane(i);
        strides[i] = p.strides[std::size_t(i)];
    }
    sws_scale(scaler_, planes, strides, 0, p.height, frame->data, frame->linesize);
    return frame;
}

std::int64_t EncoderPipeline::nextKeyTick() const
{
    return std::min(lastKeyTick_ + keyTicks_, segmentStartTick_ + segmentLengthTicks_);
}

int EncoderPipeline::encodeVideo(const Item& item)
{
    // Key frames by time: a frame count alone fails when frames are dropped or a still screen only
    // sends a frame twice a second. Forcing happens here, on frames the encoder really gets, so a
    // dropped frame never takes the request with it.
    for (int repeats = 0; lastPixels_ && repeats < maxRepeatedKeyFrames; ++repeats) {
        const std::int64_t due = nextKeyTick();
        // A repeat lies at least half a frame after the last frame (an interval shorter than a
        // frame makes every frame a key frame, nothing more).
        if (item.tick <= due + halfFrameTicks_ || due < lastInputTick_ + halfFrameTicks_)
            break;
        if (const int result = encodeFrame(lastPixels_, due, true); result < 0)
            return result;
    }
    const bool key = !lastPixels_ || item.tick >= nextKeyTick() - halfFrameTicks_;
    lastInputDurationTicks_ = item.durationTicks;
    lastPixels_ = item.pixels;
    return encodeFrame(item.pixels, item.tick, key);
}

int EncoderPipeline::encodeFrame(const std::shared_ptr<const PixelBuffer>& pixels, std::int64_t tick, bool key)
{
    AVFrame* frame = frameFor(pixels);
    if (!frame)
        return AVERROR(ENOMEM);
    frame->pts = tick;
    if (key) {
        frame->pict_type = AV_PICTURE_TYPE_I;
        if (lastInputTick_ < 0) {
            segmentStartTick_ = tick;
        } else if (tick - segmentStartTick_ >= segmentTicks_) {
            // This key frame closes the segment once the encoder gives it out.
            segmentStartTick_ = tick;
            pendingCuts_.push_back(tick);
        }
        lastKeyTick_ = tick;
    }
    lastInputTick_ = tick;
    const int result = avcodec_send_frame(video_, frame);
    av_frame_free(&frame);
    publishCutState();
    if (result < 0)
        return result;
    if (const int received = receiveVideoPackets(); received < 0)
        return received;
    // The fragment's end may have become known.
    return writeAudioBefore(audioLimitTick());
}

void EncoderPipeline::publishCutState()
{
    cutsInEncoder_.store(int(pendingCuts_.size()));
    nextCutTick_.store(segmentStartTick_ + segmentTicks_);
}

int EncoderPipeline::receiveVideoPackets()
{
    for (;;) {
        Packet packet(av_packet_alloc());
        if (!packet)
            return AVERROR(ENOMEM);
        const int result = avcodec_receive_packet(video_, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            return 0;
        if (result < 0)
            return result;
        const int written = onVideoPacket(std::move(packet));
        if (written < 0)
            return written;
    }
}

int EncoderPipeline::onVideoPacket(Packet packet)
{
    if (held_) {
        held_->duration = std::max<std::int64_t>(1, packet->pts - held_->pts);
        const bool cut = (packet->flags & AV_PKT_FLAG_KEY) && packet->pts - fragmentStartTick_ >= segmentTicks_;
        int result = writeVideo(std::move(held_));
        if (result >= 0 && cut) {
            while (!pendingCuts_.empty() && pendingCuts_.front() <= packet->pts)
                pendingCuts_.pop_front();
            publishCutState();
            result = fillLeadingSilence(packet->pts);
            // The sound of this fragment ends where its picture does.
            if (result >= 0)
                result = writeAudioBefore(packet->pts);
            if (result >= 0)
                result = flushFragment();
            fragmentStartTick_ = packet->pts;
            if (result >= 0)
                result = writeAudioBefore(audioLimitTick());
        }
        if (result < 0)
            return result;
    } else if (lastWrittenVideoTick_ < 0) {
        fragmentStartTick_ = packet->pts;
    }
    held_ = std::move(packet);
    return 0;
}

int EncoderPipeline::writeVideo(Packet packet)
{
    lastWrittenVideoTick_ = packet->pts;
    return mp4_->write(packet.get(), FragmentedMp4::Track::video, 1, videoTicksPerSecond);
}

// ---- sound

AVFrame* EncoderPipeline::convertAudio(const AudioSample& sample)
{
    const AudioFormat& format = sample.format;
    const int inputRate = int(std::lround(format.sampleRate));
    const int frames = int(sample.frameCount());
    if (frames <= 0 || inputRate <= 0 || format.channels <= 0 || format.channels > 64)
        return nullptr;
    if (!resampler_ || resamplerInput_ != format) {
        swr_free(&resampler_);
        AVChannelLayout inputLayout{};
        av_channel_layout_default(&inputLayout, format.channels);
        const AVSampleFormat inputFormat =
            format.sampleFormat == SampleFormat::f32 ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
        if (swr_alloc_set_opts2(&resampler_, &audio_->ch_layout, AV_SAMPLE_FMT_FLTP, audio_->sample_rate, &inputLayout,
                inputFormat, inputRate, 0, nullptr) < 0 ||
            swr_init(resampler_) < 0) {
            swr_free(&resampler_);
            av_channel_layout_uninit(&inputLayout);
            return nullptr;
        }
        av_channel_layout_uninit(&inputLayout);
        resamplerInput_ = format;
    }
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = audio_->sample_rate;
    frame->nb_samples = swr_get_out_samples(resampler_, frames);
    if (frame->nb_samples <= 0 || av_channel_layout_copy(&frame->ch_layout, &audio_->ch_layout) < 0 ||
        av_frame_get_buffer(frame, 0) < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    const std::uint8_t* input[1] = {sample.data->data()};
    const int converted = swr_convert(resampler_, frame->data, frame->nb_samples, input, frames);
    if (converted < 0) {
        av_frame_free(&frame);
        return nullptr;
    }
    frame->nb_samples = converted;
    // The AAC encoder refuses the whole stream on one NaN or infinity; a bad sample becomes silence.
    for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel) {
        auto* data = reinterpret_cast<float*>(frame->extended_data[channel]);
        for (int i = 0; i < converted; ++i) {
            if (!std::isfinite(data[i]))
                data[i] = 0;
        }
    }
    return frame;
}

int EncoderPipeline::fillAudio(std::int64_t frames)
{
    // Encoded as it goes, so that a long gap never sits in memory as silence.
    const std::vector<float> silence(4096, 0.0f);
    std::vector<void*> planes(std::size_t(audio_->ch_layout.nb_channels), const_cast<float*>(silence.data()));
    while (frames > 0) {
        const int count = int(std::min<std::int64_t>(frames, std::int64_t(silence.size())));
        if (av_audio_fifo_write(fifo_, planes.data(), count) < count)
            return AVERROR(ENOMEM);
        frames -= count;
        const int result = encodeAudioFrames(false);
        if (result < 0)
            return result;
    }
    return 0;
}

int EncoderPipeline::encodeAudio(const Item& item)
{
    if (!audio_ || !item.audio.data)
        return 0;
    AVFrame* frame = convertAudio(item.audio);
    if (!frame)
        return 0;  // a buffer that cannot be read is skipped, like a lost one
    int result = 0;
    std::int64_t skip = 0;
    soundArrived_ = true;
    // The sound track stays continuous: a gap becomes silence (the writer refuses sound far ahead
    // of the picture, so this is bounded by the recording's own length), and sound that overlaps
    // what was taken loses the overlap. A jump back would make the muxer refuse the stream.
    const std::int64_t gap = item.tick - nextInputTick_;
    if (gap > 1) {
        result = fillAudio(gap);
        nextInputTick_ += gap;
    } else if (gap < -1) {
        skip = -gap;
    }
    const std::int64_t count = std::int64_t(frame->nb_samples) - skip;
    if (result >= 0 && count > 0) {
        std::vector<void*> planes;
        for (int channel = 0; channel < frame->ch_layout.nb_channels; ++channel)
            planes.push_back(reinterpret_cast<float*>(frame->extended_data[channel]) + skip);
        if (av_audio_fifo_write(fifo_, planes.data(), int(count)) < count)
            result = AVERROR(ENOMEM);
        nextInputTick_ += count;
    }
    av_frame_free(&frame);
    if (result >= 0)
        result = encodeAudioFrames(false);
    return result;
}

int EncoderPipeline::fillLeadingSilence(std::int64_t videoTick)
{
    // Sound that has not begun by a cut (an idle sound server sends nothing) is silence up to it,
    // so that the fragment's sound starts with its picture: players that place fragments by their
    // decode times would otherwise play the whole take out of step.
    if (!audio_ || soundArrived_)
        return 0;
    const std::int64_t end = av_rescale_q(videoTick, AVRational{1, videoTicksPerSecond}, AVRational{1, audioRate_});
    if (end <= nextInputTick_)
        return 0;
    const std::int64_t gap = end - nextInputTick_;
    nextInputTick_ = end;
    return fillAudio(gap);
}

int EncoderPipeline::encodeAudioFrames(bool includingPartial)
{
    const int frameSize = audio_->frame_size > 0 ? audio_->frame_size : 1024;
    for (;;) {
        const int available = av_audio_fifo_size(fifo_);
        if (available == 0 || (available < frameSize && !includingPartial))
            return 0;
        if (available < frameSize) {
            // Padded with silence to a whole frame, which fillAudio() encodes itself.
            const int result = fillAudio(frameSize - available);
            if (result < 0)
                return result;
            continue;
        }
        AVFrame* frame = av_frame_alloc();
        if (!frame)
            return AVERROR(ENOMEM);
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = audio_->sample_rate;
        frame->nb_samples = frameSize;
        int result = av_channel_layout_copy(&frame->ch_layout, &audio_->ch_layout);
        if (result >= 0)
            result = av_frame_get_buffer(frame, 0);
        if (result >= 0 &&
            av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame->extended_data), frameSize) < frameSize)
            result = AVERROR(ENOMEM);
        if (result >= 0) {
            frame->pts = fifoStartTick_;
            fifoStartTick_ += frameSize;
            result = avcodec_send_frame(audio_, frame);
        }
        av_frame_free(&frame);
        if (result >= 0)
            result = receiveAudioPackets();
        if (result < 0)
            return result;
    }
}

int EncoderPipeline::receiveAudioPackets()
{
    for (;;) {
        Packet packet(av_packet_alloc());
        if (!packet)
            return AVERROR(ENOMEM);
        const int result = avcodec_receive_packet(audio_, packet.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
            break;
        if (result < 0)
            return result;
        pendingAudio_.push_back(std::move(packet));
    }
    return writeAudioBefore(audioLimitTick());
}

std::int64_t EncoderPipeline::audioLimitTick() const
{
    // The fragment being written ends at the first cut the encoder still holds; before that cut
    // is known, it cannot end before its start plus the segment length.
    return pendingCuts_.empty() ? segmentStartTick_ + segmentTicks_ : pendingCuts_.front();
}

int EncoderPipeline::writeAudioBefore(std::int64_t videoTick)
{
    // An AAC packet lies in the track (decode times, as players place fragments) after the
    // encoder's priming; it goes to the fragment that holds most of it, so that both tracks of a
    // fragment end within half a packet of each other.
    const std::int64_t frameSize = audio_ && audio_->frame_size > 0 ? audio_->frame_size : 1024;
    const std::int64_t shift = (audio_ ? audio_->initial_padding : 0) + frameSize / 2;
    const AVRational videoBase{1, videoTicksPerSecond};
    const AVRational audioBase{1, audioRate_};
    while (!pendingAudio_.empty() &&
        av_compare_ts(pendingAudio_.front()->pts + shift, audioBase, videoTick, videoBase) < 0) {
        if (const int result = writeOldestAudio(); result < 0)
            return result;
    }
    return 0;
}

int EncoderPipeline::writeOldestAudio()
{
    Packet packet = std::move(pendingAudio_.front());
    pendingAudio_.pop_front();
    return mp4_->write(packet.get(), FragmentedMp4::Track::audio, 1, audioRate_);
}

// ---- segments

int EncoderPipeline::flushFragment()
{
    std::vector<FragmentedMp4::Output> outputs;
    const int result = mp4_->flushFragment(outputs);
    if (result < 0)
        return result;
    for (auto& output : outputs) {
        if (failed())
            break;
        try {
            deliver_(std::move(output));
        } catch (const std::exception& error) {
            fail(error.what());
        } catch (...) {
            fail("unknown");
        }
    }
    return 0;
}

int EncoderPipeline::drainAndEnd()
{
    int result = avcodec_send_frame(video_, nullptr);
    if (result >= 0)
        result = receiveVideoPackets();
    if (result >= 0 && held_) {
        // The last frame lasts as long as its sample said, else one frame interval.
        held_->duration =
            lastInputDurationTicks_ > 0 ? lastInputDurationTicks_ : videoTicksPerSecond / videoSettings_.fps;
        const std::int64_t end = held_->pts + held_->duration;
        result = writeVideo(std::move(held_));
        if (result >= 0)
            result = fillLeadingSilence(end);
    }
    if (result >= 0 && audio_ && (soundArrived_ || nextInputTick_ > 0)) {
        result = encodeAudioFrames(true);
        if (result >= 0)
            result = avcodec_send_frame(audio_, nullptr);
        if (result >= 0)
            result = receiveAudioPackets();
        while (result >= 0 && !pendingAudio_.empty()) {
            result = mp4_->write(pendingAudio_.front().get(), FragmentedMp4::Track::audio, 1, audioRate_);
            pendingAudio_.pop_front();
        }
    }
    if (result >= 0)
        result = flushFragment();
    return result;
}

}  // namespace corvandel
