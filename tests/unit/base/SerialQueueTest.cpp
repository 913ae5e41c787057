#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "core/SerialQueue.h"

using namespace corvandel;
using namespace std::chrono_literals;

TEST(SerialQueueTest, RunsTasksInOrderOnItsOwnThread)
{
    SerialQueue queue("corvandel.test");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i)
        queue.async([&order, i] { order.push_back(i); });
    bool onQueue = false;
    queue.sync([&] { onQueue = queue.isCurrent(); });
    EXPECT_TRUE(onQueue);
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(order[size_t(i)], i);
}

TEST(SerialQueueTest, SyncFromTheQueueItselfDoesNotDeadlock)
{
    SerialQueue queue("corvandel.test");
    int value = 0;
    queue.sync([&] { queue.sync([&] { value = 1; }); });
    EXPECT_EQ(value, 1);
}

TEST(SerialQueueTest, TimersFireInDeadlineOrderAndCanBeCancelled)
{
    SerialQueue queue("corvandel.test");
    std::vector<int> fired;
    std::promise<void> done;
    // Far apart, so that a loaded machine pausing this thread between the calls keeps the order.
    queue.asyncAfter(500ms, [&] {
        fired.push_back(2);
        done.set_value();
    });
    const auto cancelled = queue.asyncAfter(5ms, [&] { fired.push_back(99); });
    queue.asyncAfter(10ms, [&] { fired.push_back(1); });
    queue.cancel(cancelled);
    done.get_future().wait();
    queue.sync([] {});
    EXPECT_EQ(fired, (std::vector<int>{1, 2}));
}

TEST(SerialQueueTest, CancellingTheTimerItWaitsForIsSafe)
{
    // The queue thread sleeps until the earliest timer; cancelling exactly that one, or destroying
    // the queue with it pending, must not leave the thread reading a freed deadline.
    for (int i = 0; i < 50; ++i) {
        SerialQueue queue("corvandel.test");
        const auto timer = queue.asyncAfter(10s, [] { FAIL() << "cancelled timer ran"; });
        queue.sync([] {});
        queue.cancel(timer);
        queue.asyncAfter(10s, [] {});
    }
}
