/*
 * Runs posted tasks and due timers one at a time on a thread of its own. Callers put work into
 * tasks_ or timers_ under mutex_ and signal wake_; run() takes it out under the same lock but lets
 * go of it while the task runs, so a task can post or cancel. Once stopping_ is set, new timers
 * are dropped and the loop ends when no task is left.
 */
#include "core/SerialQueue.h"

#include <pthread.h>

namespace corvandel {

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label))
{
    thread_ = std::thread([this] { run(); });
    // Linux limits thread names to 15 characters; keep the end, which tells queues apart.
    std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
    pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue()
{
    {
        // Changed under the lock, so that run() cannot check stopping_, miss the signal and then
        // sleep for good.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        timers_.clear();
    }
    wake_.notify_all();
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();
    else
        thread_.join();
}

void SerialQueue::async(Task task)
{
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

Executor::TimerId SerialQueue::asyncAfter(Clock::duration delay, Task task)
{
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        if (stopping_)
            return id;
        timers_.emplace(Clock::now() + delay, std::make_pair(id, std::move(task)));
    }
    wake_.notify_one();
    return id;
}

void SerialQueue::cancel(TimerId timer)
{
    std::lock_guard lock(mutex_);
    // Timers are sorted by due time, so finding an id takes a walk. A timer that has started is no
    // longer here, and cancelling it does nothing.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first == timer) {
            timers_.erase(it);
            return;
        }
    }
}

bool SerialQueue::isCurrent() const
{
    return thread_.get_id() == std::this_thread::get_id();
}

void SerialQueue::sync(const Task& task)
{
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        // Signalled with the lock held, so the waiter cannot return and destroy these locals
        // before the call is over.
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::run()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        // Posted tasks come before due timers, and before the stopping check, so what a task posts
        // during shutdown still runs.
        if (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        if (stopping_)
            return;
        if (!timers_.empty() && timers_.begin()->first <= Clock::now()) {
            Task task = std::move(timers_.begin()->second.second);
            timers_.erase(timers_.begin());
            lock.unlock();
            task();
            lock.lock();
            continue;
        }
        // Every wake-up goes back to the top and looks again, so a spurious one is harmless and a
        // newly added earlier timer shortens the wait.
        if (timers_.empty()) {
            wake_.wait(lock);
        } else {
            // A copy: wait_until keeps reading its argument while cancel() may erase the timer.
            const Clock::time_point due = timers_.begin()->first;
            wake_.wait_until(lock, due);
        }
    }
}

}  // namespace corvandel
