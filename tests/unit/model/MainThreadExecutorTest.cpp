// The executor that runs the model's timers and tasks on the Qt event loop.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <thread>

#include <gtest/gtest.h>

#include "app/model/MainThreadExecutor.h"

namespace corvandel {
namespace {

QCoreApplication& application()
{
    static int argc = 1;
    static char name[] = "unit_model";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* instance =
        QCoreApplication::instance() ? QCoreApplication::instance() : new QCoreApplication(argc, argv);
    return *instance;
}

void pumpUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(MainThreadExecutorTest, TasksAndTimersRunOnTheContextsThreadInOrder)
{
    application();
    QObject context;
    MainThreadExecutor executor(&context);
    std::vector<std::string> ran;
    std::thread other([&] { executor.async([&] { ran.push_back("posted from another thread"); }); });
    other.join();
    executor.async([&] {
        EXPECT_TRUE(executor.isCurrent());
        ran.push_back("posted");
    });
    // Far apart, so that a loaded machine pausing this thread between the calls keeps the order.
    const auto late = executor.asyncAfter(std::chrono::milliseconds(500), [&] { ran.push_back("late"); });
    executor.asyncAfter(std::chrono::milliseconds(10), [&] { ran.push_back("soon"); });
    const auto cancelled = executor.asyncAfter(std::chrono::milliseconds(20), [&] { ran.push_back("cancelled"); });
    executor.cancel(cancelled);
    EXPECT_TRUE(ran.empty()) << "never inline";
    pumpUntil([&] { return ran.size() == 4; });
    EXPECT_EQ(ran, (std::vector<std::string>{"posted from another thread", "posted", "soon", "late"}));
    executor.cancel(late);  // already ran: ignored
}

TEST(MainThreadExecutorTest, NothingRunsOnceTheContextIsGone)
{
    application();
    auto context = std::make_unique<QObject>();
    MainThreadExecutor executor(context.get());
    bool ran = false;
    executor.asyncAfter(std::chrono::milliseconds(1), [&] { ran = true; });
    executor.async([&] { ran = true; });
    context.reset();
    executor.async([&] { ran = true; });
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 30)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_FALSE(ran);
}

// A recorder's handler may hold the executor while a timer's task holds the recorder: the context
// going away must break that ring, or nothing in it is ever freed.
TEST(MainThreadExecutorTest, WaitingTasksAndWhatTheyHoldGoWithTheContext)
{
    application();
    auto context = std::make_unique<QObject>();
    auto executor = std::make_shared<MainThreadExecutor>(context.get());
    const std::weak_ptr<MainThreadExecutor> watched = executor;
    const auto waiting = executor->asyncAfter(std::chrono::hours(1), [executor] {});
    executor->asyncAfter(std::chrono::hours(1), [executor] {});
    executor.reset();
    ASSERT_FALSE(watched.expired()) << "held by its own waiting tasks";
    watched.lock()->cancel(waiting);
    context.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
}  // namespace corvandel
