// The segment writer's throughput on synthetic screen-like 1080p30 content: a still desktop with
// windows, a terminal whose text scrolls, and a moving pointer. Frames are made before timing
// starts; the writer runs without the real-time flag so that it takes every frame as fast as it
// can. Prints frames per second and CPU seconds per media second for each codec.
//
// corvandel-bench-writer [seconds] [h264|hevc]...   (default: 20 s, both codecs)
// For the two-core figure: taskset -c 0,1 corvandel-bench-writer

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/Bitrate.h"
#include "core/media/AudioMixer.h"
#include "core/media/SampleBuffers.h"
#include "core/media/SegmentWriter.h"

using namespace corvandel;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
constexpr int fps = 30;
// The prepared frames are played in a loop, so memory does not grow with the length of the run: 30
// frames at 1.5 bytes a pixel are about 93 MB.
constexpr int distinctFrames = 30;

// User and system time of the whole process, all threads included, so the difference between two
// calls can be larger than the wall time between them.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Fills the part of the rectangle that lies inside the frame. It expects a rectangle that overlaps
// the frame's width, as those in makeFrames() do, because the byte counts are cast to size_t.
void fillRect(PixelBuffer& p, int x0, int y0, int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v)
{
    for (int row = std::max(0, y0); row < std::min(height, y0 + h); ++row)
        std::memset(
            p.plane(0) + row * p.strides[0] + std::max(0, x0), y, size_t(std::min(width, x0 + w) - std::max(0, x0)));
    // The chroma planes have half the width and height, so the edges are halved and rounded down:
    // luma rows 5 to 8 give chroma rows 2 and 3.
    for (int row = std::max(0, y0) / 2; row < std::min(height, y0 + h) / 2; ++row) {
        const int from = std::max(0, x0) / 2;
        const int count = std::min(width, x0 + w) / 2 - from;
        std::memset(p.plane(1) + row * p.strides[1] + from, u, size_t(count));
        std::memset(p.plane(2) + row * p.strides[2] + from, v, size_t(count));
    }
}

// Lines of glyph-like marks: high-contrast edges like text, which is what screens mostly hold.
void drawText(PixelBuffer& p, int x0, int y0, int w, int h, int firstLine, std::uint8_t ink)
{
    std::mt19937 random(1234);
    constexpr int lineHeight = 18;
    for (int line = 0; line * lineHeight < h; ++line) {
        random.seed(std::uint32_t(firstLine + line) * 7919u);
        // Lines differ in length: a width of 740 has room for 82 glyphs of 9 pixels, and the
        // remainder gives 0 to 81 of them.
        const int length = int(random() % std::uint32_t(w / 9));
        for (int glyph = 0; glyph < length; ++glyph) {
            const std::uint32_t shape = random();
            if ((shape & 7) == 0)
                continue;  // a space
            for (int gy = 0; gy < 12; ++gy) {
                for (int gx = 0; gx < 7; ++gx) {
                    // A glyph has 84 pixels but draws on 31 bits of `shape`, so its pattern
                    // repeats after every 31 pixels.
                    if ((shape >> ((gy * 7 + gx) % 31)) & 1) {
                        const int x = x0 + glyph * 9 + gx;
                        const int y = y0 + line * lineHeight + 3 + gy;
                        // Cuts the marks at the right and bottom edges: with a height of 640 the
                        // last line starts at 630, and its marks would reach row 644. Only luma is
                        // written, so the ink keeps the colour of what is under it.
                        if (x < x0 + w && y < y0 + h)
                            p.plane(0)[y * p.strides[0] + x] = ink;
                    }
                }
            }
        }
    }
}

std::vector<std::shared_ptr<const PixelBuffer>> makeFrames()
{
    auto desktop = PixelBuffer::make(PixelFormat::i420, width, height);
    fillRect(*desktop, 0, 0, width, height, 90, 140, 110);  // wallpaper
    fillRect(*desktop, 0, 0, width, 28, 40, 128, 128);      // top bar
    fillRect(*desktop, 120, 90, 900, 700, 235, 128, 128);   // a document window
    drawText(*desktop, 140, 130, 860, 640, 0, 30);
    fillRect(*desktop, 1080, 200, 760, 560, 25, 128, 128);  // a terminal window
    std::vector<std::shared_ptr<const PixelBuffer>> frames;
    for (int i = 0; i < distinctFrames; ++i) {
        auto frame = std::make_shared<PixelBuffer>(*desktop);
        // The terminal scrolls a line every third frame; the pointer moves across the document.
        fillRect(*frame, 1090, 210, 740, 540, 25, 128, 128);
        drawText(*frame, 1090, 210, 740, 540, i / 3, 200);
        // The pointer goes from (200, 300) to (780, 474) and so stays inside the document window.
        fillRect(*frame, 200 + i * 20, 300 + i * 6, 12, 18, 250, 128, 128);
        frames.push_back(std::move(frame));
    }
    return frames;
}

struct Result {
    double wallSeconds = 0;
    double cpuSeconds = 0;
    int segments = 0;
    std::int64_t bytes = 0;
    std::int64_t dropped = 0;
};

// Pushes seconds × fps frames through a new writer as fast as the calls return. Media times
// advance by 1/30 s a frame whatever the clock on the wall says, so a wall time below `seconds`
// means faster than real time.
Result run(VideoCodec codec, int seconds, const std::vector<std::shared_ptr<const PixelBuffer>>& frames)
{
    const std::int64_t bitrate = Bitrate::automatic(std::int64_t(width) * height, fps, Detail::balanced, codec);
    // Atomic, so that the sum holds on whichever thread the writer calls back.
    std::atomic<std::int64_t> bytes{0};
    SegmentWriter writer(VideoSettings(width, height, fps, bitrate, 4.0, codec), AudioSettings(48'000, 2, 128'000), 4.0,
        false, [&](Segment segment) { bytes += std::int64_t(segment.data.size()); });
    // Declared after the writer and therefore destroyed before it, since the callback refers to
    // the writer.
    AudioMixer mixer({AudioMixer::Source::system}, [&](const AudioSample& chunk) { writer.appendAudio(chunk); });
    const MediaTime start = hostClockNow();
    // 1600 samples for each of two channels are one frame's worth of sound at 48 kHz and 30 fps;
    // another fps needs another count here.
    std::vector<float> sound(2 * 1600);
    for (std::size_t i = 0; i < sound.size(); i += 2)
        sound[i] = sound[i + 1] = 0.2f * float(std::sin(double(i) * 0.03));

    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    for (int frame = 0; frame < seconds * fps; ++frame) {
        const MediaTime at = start + MediaTime::make(frame, fps);
        writer.appendVideo(*SampleBuffers::video(frames[size_t(frame % distinctFrames)], at, MediaTime::make(1, fps)));
        mixer.append(*SampleBuffers::audio(sound, 2, 48'000, at), AudioMixer::Source::system);
    }
    Result result;
    // finish() comes before both clocks are read, so the work it does counts in the figures, and
    // before the byte and drop counts are taken.
    result.segments = writer.finish();
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    result.cpuSeconds = cpuSeconds() - cpuBefore;
    result.bytes = bytes.load();
    result.dropped = writer.droppedFrames();
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    int seconds = 20;
    std::vector<VideoCodec> codecs;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // A codec name is tried first, then a number. Zero, negative numbers and unknown words end
        // in the usage line; a codec named twice is run twice.
        if (auto codec = videoCodecFromRaw(argument))
            codecs.push_back(*codec);
        else if (std::atoi(argument.c_str()) > 0)
            seconds = std::atoi(argument.c_str());
        else {
            std::fprintf(stderr, "usage: %s [seconds] [h264|hevc]...\n", argv[0]);
            return 2;
        }
    }
    if (codecs.empty())
        codecs.assign(allVideoCodecs.begin(), allVideoCodecs.end());

    const auto frames = makeFrames();
    for (VideoCodec codec : codecs) {
        const Result r = run(codec, seconds, frames);
        const int frameCount = seconds * fps;
        // For 20 s of media written in 5 s, 600 frames make 120 frames/s and 4.00× real time. CPU
        // time and Mbit/s are per media second: 10,000,000 bytes over 20 s are 4 Mbit/s, however
        // long the run took.
        std::printf("%-4s %dx%d@%d, %d s: %.1f frames/s, %.2f CPU s per media s, %.2f× real time, "
                    "%d segments, %.2f Mbit/s, %lld dropped\n",
            std::string(rawValue(codec)).c_str(), width, height, fps, seconds, frameCount / r.wallSeconds,
            r.cpuSeconds / seconds, seconds / r.wallSeconds, r.segments, r.bytes * 8.0 / seconds / 1e6,
            static_cast<long long>(r.dropped));
        // Shows each codec's line before the next run starts, also when the output goes to a pipe.
        std::fflush(stdout);
    }
    return 0;
}
