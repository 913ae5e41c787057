// The updater's executor on the Qt event loop: posts from other threads run on the main thread,
// timers fire in order and a cancelled one never does.

#include "app/Updater.h"

#include <QCoreApplication>
#include <QTimer>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>
#include <vector>

namespace corvandel {
namespace {

TEST(MainThreadExecutor, PostsAndTimersRunOnTheEventLoop)
{
    int argc = 1;
    char name[] = "unit_update";
    char* argv[] = {name, nullptr};
    QCoreApplication application(argc, argv);
    auto executor = Updater::makeMainThreadExecutor();
    const auto mainThread = std::this_thread::get_id();
    std::vector<std::string> ran;

    EXPECT_TRUE(executor->isCurrent());
    // Far apart, so that a loaded machine pausing this thread between the calls keeps the order.
    executor->asyncAfter(std::chrono::milliseconds(500), [&] {
        ran.push_back("later");
        application.quit();
    });
    const auto cancelled = executor->asyncAfter(std::chrono::milliseconds(10), [&] { ran.push_back("cancelled"); });
    executor->asyncAfter(std::chrono::milliseconds(5), [&] { ran.push_back("sooner"); });
    executor->cancel(cancelled);
    std::thread worker([&] {
        executor->async([&] {
            EXPECT_EQ(std::this_thread::get_id(), mainThread);
            ran.push_back("posted");
        });
    });
    worker.join();
    QTimer::singleShot(30000, &application, [&] { application.quit(); });
    application.exec();
    // Timers keep their order; the post runs too, wherever a loaded machine puts it.
    std::vector<std::string> timers;
    std::copy_if(ran.begin(), ran.end(), std::back_inserter(timers), [](const auto& name) { return name != "posted"; });
    EXPECT_EQ(timers, (std::vector<std::string>{"sooner", "later"}));
    EXPECT_EQ(std::count(ran.begin(), ran.end(), "posted"), 1);
}

}  // namespace
}  // namespace corvandel
