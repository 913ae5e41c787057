#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/capture/Bench.h"
#include "app/capture/Sizes.h"
#include "app/ui/snapshot/Snapshot.h"
#include "core/Format.h"

using namespace corvandel;

namespace {

// The benchmark needs an event loop but no display, so a core application serves it.
int runBench(int argc, char** argv, const BenchArguments& arguments)
{
    double seconds = 0, gop = 0, mbps = 0;
    std::string invalid;
    if (!parseDouble(arguments.seconds, seconds))
        invalid = "the duration \"" + arguments.seconds + "\" is not a number";
    else if (!videoCodecFromRaw(arguments.codec))
        invalid = "the codec \"" + arguments.codec + "\" is neither h264 nor hevc";
    else if (!parseDouble(arguments.gop, gop))
        invalid = "the key-frame interval \"" + arguments.gop + "\" is not a number";
    else if (!parseDouble(arguments.mbps, mbps))
        invalid = "the bit rate \"" + arguments.mbps + "\" is not a number";
    if (!invalid.empty()) {
        std::printf("bench failed: %s\n", invalid.c_str());
        return 2;
    }

    QCoreApplication application(argc, argv);
    const VideoCodec codec = *videoCodecFromRaw(arguments.codec);
    QTimer::singleShot(0, &application, [&] { Bench::run(arguments.out, seconds, codec, gop, mbps, arguments.fps); });
    return application.exec();
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const LaunchChoice choice = chooseLaunch(arguments);

    switch (choice.mode) {
    case LaunchChoice::Mode::bench:
        return runBench(argc, argv, choice.bench);
    case LaunchChoice::Mode::sizes:
        Sizes::run();
        return 0;
    case LaunchChoice::Mode::snapshot: {
        Snapshot::preparePlatform();
        QApplication application(argc, argv);
        return Snapshot::run(choice.snapshotFolder);
    }
    case LaunchChoice::Mode::normal:
        break;
    }

    std::fprintf(stderr,
        "Corvandel's menu-bar interface is not built yet. Developer modes: --sizes, --snapshot <folder>, "
        "--bench <out> <seconds> <codec> <gop seconds> <mbps> [fps]\n");
    return 0;
}
