#include "app/shell/DisplayLoss.h"

#include <QString>
#include <QtGlobal>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/Log.h"

namespace corvandel::DisplayLoss {

namespace {

std::mutex rescueMutex;
std::function<void()> rescueWork;  // guarded by rescueMutex
std::atomic<bool> ending{false};
QtMessageHandler previousHandler = nullptr;

[[noreturn]] void endWithoutDisplay()
{
    if (ending.exchange(true)) {
        // Another thread saves; the process ends when it is done, or after this long regardless.
        std::this_thread::sleep_for(std::chrono::seconds(30));
        std::_Exit(1);
    }
    Logger("shell").error("the X server went away; ending the take and saving waiting uploads");
    {
        std::lock_guard lock(rescueMutex);
        if (rescueWork) {
            try {
                rescueWork();
            } catch (const std::exception& error) {
                Logger("shell").error("saving before the end failed: %s", error.what());
            }
        }
    }
    std::_Exit(1);
}

void handleMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Never empty: without a handler of its own the toolkit gives back its default one.
    if (previousHandler)
        previousHandler(type, context, message);
    // Both of the toolkit's texts for a lost X connection, said just before it calls exit(1).
    if (message.startsWith(QLatin1String("The X11 connection broke")))
        endWithoutDisplay();
}

}  // namespace

void watch()
{
    static std::once_flag once;
    std::call_once(once, [] { previousHandler = qInstallMessageHandler(handleMessage); });
}

void setRescue(std::function<void()> rescue)
{
    std::lock_guard lock(rescueMutex);
    rescueWork = std::move(rescue);
}

}  // namespace corvandel::DisplayLoss
