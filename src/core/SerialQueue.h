#pragma once
// A labelled serial executor: one thread that runs tasks in the order they were posted, plus
// timers. The stand-in for a serial dispatch queue ("corvandel.capture", …).
//
// Threads: every function may be called from any thread. sync() from the queue's own thread runs
// the task inline. The destructor runs what is already queued (not pending timers) and joins.

#include "core/Executor.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace corvandel {

class SerialQueue final : public Executor {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(Task task) override;
    TimerId asyncAfter(Clock::duration delay, Task task) override;
    void cancel(TimerId timer) override;
    Clock::time_point now() const override { return Clock::now(); }
    bool isCurrent() const override;

    // Runs task on the queue and waits for it.
    void sync(const Task& task);

private:
    void run();

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Task> tasks_;                                             // guarded by mutex_
    std::multimap<Clock::time_point, std::pair<TimerId, Task>> timers_;  // guarded by mutex_
    TimerId nextTimer_ = 1;                                              // guarded by mutex_
    bool stopping_ = false;                                              // guarded by mutex_
    std::thread thread_;
};

}  // namespace corvandel
