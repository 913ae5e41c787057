#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

#include "app/CommandLine.h"
#include "app/capture/Bench.h"
#include "app/capture/Sizes.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/DisplayLoss.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/Termination.h"
#include "app/ui/snapshot/Snapshot.h"
#include "core/Format.h"
#include "core/Log.h"
#include "core/upload/SpoolLock.h"
#include "core/upload/UploadQueue.h"
#include "platform/x11/XcbSupport.h"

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

// Why the program cannot open its windows, or "" when it can.
std::string displayProblem()
{
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return "Corvandel needs an X11 desktop session: no DISPLAY is set.";
    // The process's first X connection, made before any other thread runs.
    if (xcb_connection_has_error(openConnection(display).get()))
        return std::string("Corvandel needs an X11 desktop session: the display ") + display + " does not answer.";
    return {};
}

// The program a person uses: a tray icon, the toolbar and the shortcuts; one per user. A later
// start hands its addresses over before it makes an application object, so it needs no display.
int runProgram(int argc, char** argv, const std::vector<std::string>& arguments)
{
    const Logger log("shell");
    const std::vector<std::string> urls = addressesToOpen(arguments);

    std::string why;
    const auto folder = SingleInstance::folder(&why);
    std::optional<SingleInstance> instance;
    if (!folder) {
        log.error("running without the one-instance socket: %s", why.c_str());
    } else {
        instance.emplace(*folder);
        if (!instance->lock()) {
            // Another copy runs: it gets the addresses (or shows its toolbar), and this one says so
            // in one line and ends.
            // A running copy busy opening a window on a loaded machine answers late, and only a hung
            // one never does: a sign-in address is not given up after a few seconds.
            const int wait = 30'000;
            bool handed = true;
            if (urls.empty())
                handed = instance->handOver({}, wait);
            for (const std::string& url : urls)
                handed = instance->handOver({InstanceRequest::Kind::open, url}, wait) && handed;
            if (!handed) {
                // An address that did not reach the running copy is said to be lost.
                const char* lost = urls.empty() ? ""
                    : urls.size() == 1          ? " The sign-in address was not handed to it."
                                                : " The sign-in addresses were not handed to it.";
                if (const auto why = instance->whyUnreachable())
                    std::fprintf(
                        stderr, "Corvandel is already running but cannot be reached: %s.%s\n", why->c_str(), lost);
                else
                    std::fprintf(stderr, "Corvandel is already running but did not answer.%s\n", lost);
                return 1;
            }
            if (urls.empty())
                std::fprintf(stderr, "Corvandel is already running; its toolbar is shown.\n");
            else if (urls.size() == 1)
                std::fprintf(stderr, "Corvandel is already running; the sign-in address was handed to it.\n");
            else
                std::fprintf(stderr, "Corvandel is already running; the %zu sign-in addresses were handed to it.\n",
                    urls.size());
            return 0;
        }
    }

    // Said in one line before any toolkit object exists: the toolkit would abort with a core dump.
    if (const std::string problem = displayProblem(); !problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        return 1;
    }

    // Two copies on one spool would overwrite each other's jobs; this also holds where the
    // one-instance socket is missing (no private runtime folder).
    std::string spoolProblem;
    bool spoolInUse = false;
    const std::shared_ptr<SpoolLock> spoolLock =
        SpoolLock::acquire(UploadQueue::defaultSpool(), &spoolProblem, &spoolInUse);
    if (!spoolLock) {
        std::fprintf(stderr,
            spoolInUse ? "Corvandel is already running for this user: %s.\n"
                       : "Corvandel cannot use its upload spool: %s.\n",
            spoolProblem.c_str());
        return 1;
    }

    Termination::catchSignals();
    DisplayLoss::watch();
    QApplication application(argc, argv);
    QApplication::setApplicationName("Corvandel");
    QGuiApplication::setDesktopFileName("corvandel");
    QApplication::setQuitOnLastWindowClosed(false);
    if (instance)
        instance->listen();

    AppDelegate delegate;
    delegate.setSpoolLock(spoolLock);
    delegate.termination().watchSignals();
    if (instance) {
        instance->onRequest = [&delegate](const InstanceRequest& request) {
            if (request.kind == InstanceRequest::Kind::open)
                delegate.open({request.url});
            else
                delegate.reopen();
        };
    }
    QTimer::singleShot(0, &delegate, [&delegate, urls] {
        delegate.applicationDidFinishLaunching();
        delegate.open(urls);
    });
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
    return runProgram(argc, argv, arguments);
}
