#pragma once
// An Executor on a Qt thread's event loop: tasks and timers run there, between its events. The
// model's countdown, tick and follow-up run on it in the program; tests give a manual one.
//
// Threads: async() may be called from any thread; asyncAfter() and cancel() from the owning
// thread only (Qt timers belong to their thread).

#include <QObject>
#include <QPointer>
#include <map>
#include <memory>

#include "core/Executor.h"

class QTimer;

namespace corvandel {

class MainThreadExecutor final : public Executor {
public:
    // Runs on `context`'s thread; nothing runs once `context` is gone.
    explicit MainThreadExecutor(QObject* context);
    ~MainThreadExecutor() override;

    void async(Task task) override;
    TimerId asyncAfter(Clock::duration delay, Task task) override;
    void cancel(TimerId timer) override;
    Clock::time_point now() const override { return Clock::now(); }
    bool isCurrent() const override;

private:
    QPointer<QObject> context_;
    std::map<TimerId, QPointer<QTimer>> timers_;  // owning thread only; null once the context is gone
    TimerId nextTimer_ = 1;
};

}  // namespace corvandel
