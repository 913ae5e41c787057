/*
 * Starts a private X desktop, creates the QApplication on it and gives tests the means to send
 * input, wait and take pictures. Qt runs on the calling thread, so drive(), waitFor() and settle()
 * wait by handling events in small portions; a plain blocking wait would freeze the overlays under
 * test. screenshot() lets pending paints finish first and then blocks on its capture.
 */
#include "PickerDesktop.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QByteArray>
#include <QElapsedTimer>
#include <QWidget>

#include "platform/x11/XcbSupport.h"

namespace corvandel::testing {

PickerDesktop& PickerDesktop::shared()
{
    static PickerDesktop* desktop = new PickerDesktop();
    return *desktop;
}

// The plain desktop has no compositor and counts two pixels to the point.
#ifdef CORVANDEL_PLAIN_DESKTOP
constexpr bool compositor = false;
#else
constexpr bool compositor = true;
#endif

// desktop_ is up before the body runs, so its display name is known. The environment must be set
// before QApplication is made, as Qt reads it there.
PickerDesktop::PickerDesktop()
    : desktop_({.width = 2560, .height = 800, .monitors = 2, .compositor = compositor})
{
    if (!compositor)
        ::setenv("CORVANDEL_SCALE", "2", 1);
    ::setenv("DISPLAY", desktop_.display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps referring to argc and argv for as long as it lives, so they must outlast
    // this constructor.
    static int argc = 1;
    static char name[] = "pickers-test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // A finished pick closes its overlays; without this, Qt could take the last closed window for
    // the end of the program.
    QApplication::setQuitOnLastWindowClosed(false);
}

int PickerDesktop::visibleOverlays()
{
    int overlays = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->windowTitle() == QStringLiteral("Corvandel overlay"))
            ++overlays;
    return overlays;
}

std::string PickerDesktop::drive(const std::vector<std::string>& arguments)
{
    std::string output;
    std::exception_ptr failure;
    std::atomic<bool> finished = false;
    // The command blocks until it exits, so it gets its own thread while this one handles the
    // events it causes.
    std::thread runner([&] {
        try {
            output = desktop_.run(arguments);
        } catch (...) {
            // An exception leaving a thread function would end the process; it is carried over and
            // rethrown after the join.
            failure = std::current_exception();
        }
        finished = true;
    });
    while (!finished)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    runner.join();
    settle();
    if (failure)
        std::rethrow_exception(failure);
    return output;
}

bool PickerDesktop::waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void PickerDesktop::settle(std::chrono::milliseconds duration)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < duration.count()) {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

QImage PickerDesktop::screenshot()
{
    settle();
    const ProcessResult result = runProcess({"import", "-window", "root", "png:-"}, desktop_.environment());
    if (result.exitStatus != 0)
        throw std::runtime_error("import failed: " + result.standardError);
    QImage image = QImage::fromData(QByteArray::fromStdString(result.standardOutput), "PNG");
    return image.convertToFormat(QImage::Format_RGB32);
}

void PickerDesktop::keep(const QImage& image, const std::string& name)
{
    const std::filesystem::path folder = std::filesystem::path(CORVANDEL_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

std::vector<std::string> dragArguments(int fromX, int fromY, int toX, int toY)
{
    // Several steps, so the program sees a drag and not a jump.
    std::vector<std::string> arguments = {
        "xdotool", "mousemove", std::to_string(fromX), std::to_string(fromY), "mousedown", "1"};
    // Multiplying before dividing makes step 4 land exactly on the target: 100 to 131 goes through
    // 107, 115 and 123.
    for (int step = 1; step <= 4; ++step) {
        arguments.insert(arguments.end(),
            {"mousemove", std::to_string(fromX + (toX - fromX) * step / 4),
                std::to_string(fromY + (toY - fromY) * step / 4)});
    }
    arguments.insert(arguments.end(), {"mouseup", "1"});
    return arguments;
}

}  // namespace corvandel::testing
