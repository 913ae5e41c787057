#pragma once
// Where timed and serial work runs. Components that wait (back-off, heartbeat, countdown, polls)
// take an Executor so that tests can drive time by hand instead of sleeping.

#include <chrono>
#include <cstdint>
#include <functional>

namespace corvandel {

class Executor {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;
    using TimerId = std::uint64_t;

    virtual ~Executor() = default;

    // Runs task after every task posted before it, never inline.
    virtual void async(Task task) = 0;
    // Runs task once `delay` has passed on this executor's clock; 0 is never a valid id.
    virtual TimerId asyncAfter(Clock::duration delay, Task task) = 0;
    // A timer that has already run or was cancelled is ignored.
    virtual void cancel(TimerId timer) = 0;
    virtual Clock::time_point now() const = 0;
    // True when called from a task of this executor.
    virtual bool isCurrent() const = 0;
};

}  // namespace corvandel
