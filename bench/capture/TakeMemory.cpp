// corvandel-bench-takes: records several takes one after another in one process, as the tray
// program does over days, and prints the resident memory after each take once its recorder is
// gone, with what the allocator holds and what is in use. Not a test: it prints figures.
//
// corvandel-bench-takes [takes] [seconds per take] [h264|hevc]   (default: 10 takes of 20 s, h264)
// It needs a screen and a sound server: bench/capture/takes-memory.sh runs it under
// scripts/with-services.sh with a moving picture.

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app/capture/ScreenRecorder.h"
#include "core/FrameSize.h"

using namespace corvandel;

namespace {

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double statusMebibytes(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
    }
    return 0;
}

int threadCount()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    }
    return 0;
}

void printLine(const std::string& label, double stopSeconds)
{
    const struct mallinfo2 info = mallinfo2();
    const double mebibyte = 1024.0 * 1024.0;
    std::printf("%-8s resident %6.1f MiB · allocator holds %6.1f MiB, in use %6.1f MiB · threads %d · stop %.0f ms\n",
        label.c_str(), statusMebibytes("VmRSS"), double(info.arena + info.hblkhd) / mebibyte,
        double(info.uordblks + info.hblkhd) / mebibyte, threadCount(), stopSeconds * 1000);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    const int takes = argc > 1 ? std::atoi(argv[1]) : 10;
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 20;
    const auto codec = videoCodecFromRaw(argc > 3 ? argv[3] : "h264");
    if (takes < 1 || !(seconds > 0) || !codec) {
        std::fprintf(stderr, "usage: corvandel-bench-takes [takes] [seconds per take] [h264|hevc]\n");
        return 2;
    }

    auto service = platformCaptureService();
    const auto displays = service->shareableContent(true).displays;
    if (displays.empty()) {
        std::fprintf(stderr, "corvandel-bench-takes: no display\n");
        return 1;
    }
    ScreenRecorder::Options options;
    options.target = CaptureTarget::ofDisplay(displays.front());
    options.systemAudio = true;
    options.frameSize = FrameSize::native();
    options.fps = 30;
    options.codec = *codec;

    std::printf("%d takes of %.0f s, %s, computer sound\n", takes, seconds, std::string(rawValue(*codec)).c_str());
    printLine("idle", 0);
    double first = 0;
    for (int take = 1; take <= takes; ++take) {
        double stopSeconds = 0;
        {
            ScreenRecorder recorder(options, [](Segment) {});
            recorder.start();
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            const auto stopping = std::chrono::steady_clock::now();
            recorder.stop();
            stopSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
        }
        // What the program holds between takes: the recorder is gone, the uploads are sent.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        printLine("take " + std::to_string(take), stopSeconds);
        if (take == 1)
            first = statusMebibytes("VmRSS");
    }
    std::printf("after the last take: %+.1f MiB against the first; peak resident %.1f MiB\n",
        statusMebibytes("VmRSS") - first, statusMebibytes("VmHWM"));
    return 0;
}
