#pragma once
// An Executor for tests whose clock moves only when the test says so. Tasks run on the thread
// that calls runReady()/advance()/runUntil(), so timers of seconds are tested without sleeping.
//
// Threads: async() and asyncAfter() may be called from any thread (worker threads post outcomes
// here); the run functions must be called from one test thread at a time.

#include "core/Executor.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace corvandel::testing {

class ManualExecutor final : public Executor {
public:
    void async(Task task) override
    {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        posted_.notify_all();
    }

    TimerId asyncAfter(Clock::duration delay, Task task) override
    {
        std::lock_guard lock(mutex_);
        const TimerId id = nextTimer_++;
        timers_.emplace(now_ + delay, std::make_pair(id, std::move(task)));
        return id;
    }

    void cancel(TimerId timer) override
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->second.first == timer) {
                timers_.erase(it);
                return;
            }
        }
    }

    Clock::time_point now() const override
    {
        std::lock_guard lock(mutex_);
        return now_;
    }

    bool isCurrent() const override { return runner_ == std::this_thread::get_id(); }

    // Runs posted tasks and due timers until none is left; returns how many ran.
    int runReady()
    {
        int count = 0;
        for (;;) {
            Task task;
            {
                std::lock_guard lock(mutex_);
                if (!tasks_.empty()) {
                    task = std::move(tasks_.front());
                    tasks_.pop_front();
                } else if (!timers_.empty() && timers_.begin()->first <= now_) {
                    task = std::move(timers_.begin()->second.second);
                    timers_.erase(timers_.begin());
                } else {
                    return count;
                }
            }
            runner_ = std::this_thread::get_id();
            task();
            runner_ = std::thread::id{};
            ++count;
        }
    }

    // Moves the clock forward, firing each timer at its own time, in order.
    void advance(Clock::duration by)
    {
        const Clock::time_point target = now() + by;
        for (;;) {
            runReady();
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first > target)
                break;
            now_ = timers_.begin()->first;
        }
        {
            std::lock_guard lock(mutex_);
            now_ = target;
        }
        runReady();
    }

    // Runs tasks (also those that other threads post meanwhile) until `done` holds, waiting up to
    // `realTimeout` of wall-clock time for posts. The clock does not move. Returns done().
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds realTimeout = std::chrono::seconds(30))
    {
        const auto deadline = std::chrono::steady_clock::now() + realTimeout;
        for (;;) {
            runReady();
            if (done())
                return true;
            std::unique_lock lock(mutex_);
            if (!posted_.wait_until(lock, deadline, [&] { return !tasks_.empty(); }))
                return false;
        }
    }

    // The time of the earliest pending timer, if any.
    std::optional<Clock::time_point> nextTimer() const
    {
        std::lock_guard lock(mutex_);
        if (timers_.empty())
            return std::nullopt;
        return timers_.begin()->first;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Task> tasks_;                                             // guarded by mutex_
    std::multimap<Clock::time_point, std::pair<TimerId, Task>> timers_;  // guarded by mutex_
    TimerId nextTimer_ = 1;                                              // guarded by mutex_
    Clock::time_point now_ = Clock::time_point(std::chrono::hours(1));   // guarded by mutex_
    std::atomic<std::thread::id> runner_{};
};

}  // namespace corvandel::testing
