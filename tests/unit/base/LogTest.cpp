/*
 * Checks that log calls reach an installed observer with category, level and formatted message,
 * and that each thread gets the same logger object.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/Log.h"

using namespace corvandel;

namespace {

struct Entry {
    std::string category;
    LogLevel level;
    std::string message;
};

TEST(LogTest, CategoriesLevelsAndFormatting)
{
    // Guards `entries` in case another thread logs while the observer is installed.
    std::mutex mutex;
    std::vector<Entry> entries;
    Log::setObserver([&](const std::string& category, LogLevel level, const std::string& message) {
        std::lock_guard lock(mutex);
        entries.push_back({category, level, message});
    });
    Log::capture().info("starting %ld×%ld", 1662L, 1080L);
    Log::upload().error("dropped %s after %.1f s", "segment", 2.5);
    Log::capture().fault("encoder failed: %s", "unknown");
    // The observer refers to locals of this test, so it must be removed before they go. The call
    // after it must leave the count at three.
    Log::setObserver(nullptr);
    Log::upload().info("not observed");

    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].category, "capture");
    EXPECT_EQ(entries[0].level, LogLevel::info);
    EXPECT_EQ(entries[0].message, "starting 1662×1080");
    EXPECT_EQ(entries[1].category, "upload");
    EXPECT_EQ(entries[1].level, LogLevel::error);
    EXPECT_EQ(entries[1].message, "dropped segment after 2.5 s");
    EXPECT_EQ(entries[2].level, LogLevel::fault);
    EXPECT_STREQ(Log::subsystem, "com.pavix.brimwell");
}

TEST(LogTest, LoggersAreSharedAcrossThreads)
{
    // Sized beforehand so that each thread writes only its own slot without a lock; the joins come
    // before the slots are read.
    std::vector<const Logger*> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = &Log::upload(); });
    for (auto& thread : threads)
        thread.join();
    for (const Logger* logger : seen)
        EXPECT_EQ(logger, &Log::upload());
}

}  // namespace
