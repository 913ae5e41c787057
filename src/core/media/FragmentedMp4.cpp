#include "core/media/FragmentedMp4.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
}

namespace corvandel {
namespace {

constexpr int ioBufferBytes = 64 * 1024;

// delay_moov: the moov is written at the first flush, once the first packets are known, so it
// carries the edit list that hides the AAC encoder's priming. skip_trailer: no mfra after the last
// fragment. frag_custom: a fragment ends only where we flush.
constexpr const char* movFlags = "default_base_moof+frag_custom+skip_trailer+delay_moov";

struct Box {
    std::size_t offset = 0;
    std::uint64_t size = 0;
    char type[5] = {};
};

// Top-level boxes of `bytes`; stops at the first incomplete one.
std::vector<Box> topLevelBoxes(const std::vector<std::uint8_t>& bytes)
{
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (bytes.size() - at >= 8) {
        const std::uint8_t* p = bytes.data() + at;
        std::uint64_t size =
            (std::uint64_t(p[0]) << 24) | (std::uint64_t(p[1]) << 16) | (std::uint64_t(p[2]) << 8) | p[3];
        if (size == 1) {
            if (bytes.size() - at < 16)
                break;
            size = 0;
            for (int i = 8; i < 16; ++i)
                size = (size << 8) | p[i];
        } else if (size == 0) {
            size = bytes.size() - at;
        }
        if (size < 8 || size > bytes.size() - at)
            break;
        Box box;
        box.offset = at;
        box.size = size;
        std::memcpy(box.type, p + 4, 4);
        boxes.push_back(box);
        at += std::size_t(size);
    }
    return boxes;
}

}  // namespace

FragmentedMp4::FragmentedMp4(const AVCodecContext* video, const AVCodecContext* audio, bool tagHvc1)
{
    if (avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr) < 0 || !format_)
        throw std::runtime_error("no mp4 muxer");
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(ioBufferBytes));
    io_ = buffer ? avio_alloc_context(buffer, ioBufferBytes, 1, this, nullptr, &FragmentedMp4::writeCallback, nullptr)
                 : nullptr;
    if (!io_) {
        av_free(buffer);
        release();
        throw std::runtime_error("out of memory");
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;

    const AVCodecContext* codecs[2] = {video, audio};
    for (int i = 0; i < 2; ++i) {
        if (!codecs[i])
            continue;
        AVStream* stream = avformat_new_stream(format_, nullptr);
        if (!stream || avcodec_parameters_from_context(stream->codecpar, codecs[i]) < 0) {
            release();
            throw std::runtime_error("cannot add stream");
        }
        stream->time_base = codecs[i]->time_base;
        streams_[i] = stream;
    }
    // FFmpeg tags HEVC as hev1 by default; hvc1 keeps parameter sets in the sample description,
    // which is what browsers and HLS players expect.
    if (tagHvc1)
        streams_[0]->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
}

FragmentedMp4::~FragmentedMp4()
{
    release();
}

void FragmentedMp4::release()
{
    if (format_) {
        avformat_free_context(format_);
        format_ = nullptr;
    }
    if (io_) {
        av_freep(&io_->buffer);
        avio_context_free(&io_);
    }
}

int FragmentedMp4::writeCallback(void* opaque, std::uint8_t* data, int size)
{
    auto* self = static_cast<FragmentedMp4*>(opaque);
    if (self->ended_)
        return size;
    self->pending_.insert(self->pending_.end(), data, data + size);
    return size;
}

int FragmentedMp4::start()
{
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", movFlags, 0);
    const int result = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (result >= 0)
        headerWritten_ = true;
    return result;
}

int FragmentedMp4::write(AVPacket* packet, Track track, int timeBaseNum, int timeBaseDen)
{
    const int index = int(track);
    AVStream* stream = streams_[index];
    if (!stream)
        return AVERROR(EINVAL);
    // Read the times before rescaling: av_packet_rescale_ts changes the packet in place.
    const double start = double(packet->dts) * timeBaseNum / timeBaseDen;
    const double end = double(packet->dts + packet->duration) * timeBaseNum / timeBaseDen;
    TrackSpan& span = spans_[index];
    if (!span.any) {
        span.firstSeconds = start;
        span.any = true;
    }
    span.endSeconds = end;
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet, AVRational{timeBaseNum, timeBaseDen}, stream->time_base);
    // av_write_frame, not the interleaving variant: that one holds back the last packets of a GOP
    // so they would land in the next fragment.
    return av_write_frame(format_, packet);
}

int FragmentedMp4::flushFragment(std::vector<Output>& out)
{
    bool tookFragment = false;
    // With delay_moov the first flush brings out only ftyp + moov and keeps the fragment, so flush
    // once more when no fragment came out.
    for (int attempt = 0; attempt < 2 && !tookFragment; ++attempt) {
        const int result = av_write_frame(format_, nullptr);
        if (result < 0)
            return result;
        avio_flush(io_);
        takeOutput(out, tookFragment);
        if (!spans_[0].any && !spans_[1].any)
            break;
    }
    spans_[0] = {};
    spans_[1] = {};
    return 0;
}

void FragmentedMp4::takeOutput(std::vector<Output>& out, bool& tookFragment)
{
    const std::vector<Box> boxes = topLevelBoxes(pending_);
    std::size_t firstFragment = pending_.size();
    bool hasMoov = false;
    for (const Box& box : boxes) {
        if (std::strcmp(box.type, "moov") == 0)
            hasMoov = true;
        if (std::strcmp(box.type, "moof") == 0 || std::strcmp(box.type, "styp") == 0) {
            firstFragment = box.offset;
            break;
        }
    }
    if (!initDelivered_) {
        if (!hasMoov)
            return;
        Output init;
        init.initialization = true;
        init.bytes.assign(pending_.begin(), pending_.begin() + std::ptrdiff_t(firstFragment));
        out.push_back(std::move(init));
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(firstFragment));
        initDelivered_ = true;
    }
    if (pending_.empty())
        return;
    Output media;
    media.bytes = std::move(pending_);
    pending_.clear();
    for (const TrackSpan& span : spans_) {
        if (span.any)
            media.trackSeconds.push_back(span.endSeconds - span.firstSeconds);
    }
    out.push_back(std::move(media));
    tookFragment = true;
}

void FragmentedMp4::end()
{
    if (headerWritten_ && !ended_) {
        av_write_trailer(format_);
        avio_flush(io_);
    }
    ended_ = true;
    pending_.clear();
}

}  // namespace corvandel
