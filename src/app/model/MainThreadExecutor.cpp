/*
 * Runs tasks on the event loop of the context's thread, either queued through HandOver or after a
 * delay by a single-shot timer. timers_ maps pending ids to timers and has no lock, so scheduling,
 * cancelling and destruction belong on that thread.
 */
#include "app/model/MainThreadExecutor.h"

#include <QThread>
#include <QTimer>
#include <chrono>

#include "app/model/HandOver.h"

namespace corvandel {

MainThreadExecutor::MainThreadExecutor(QObject* context)
    : context_(context)
{ }

MainThreadExecutor::~MainThreadExecutor()
{
    for (auto& [id, timer] : timers_)
        delete timer;
}

void MainThreadExecutor::async(Task task)
{
    QObject* context = context_.data();
    if (!context)
        return;
    HandOver::post(context, std::move(task));
}

Executor::TimerId MainThreadExecutor::asyncAfter(Clock::duration delay, Task task)
{
    const TimerId id = nextTimer_++;
    // A child of the context: when the context goes, its waiting tasks go with it, and whatever
    // they hold (a task may hold this executor itself) is let go.
    auto* timer = new QTimer(context_.data());
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [this, id, task = std::move(task)] {
        const auto found = timers_.find(id);
        if (found != timers_.end()) {
            // Deleted later because its own timeout signal is still being delivered and the
            // running lambda belongs to its connection. The entry goes before the task runs, so a
            // cancel() of this id from the task finds nothing.
            found->second->deleteLater();
            timers_.erase(found);
        }
        if (context_)
            task();
    });
    timers_[id] = timer;
    // Rounded up so that a task does not run early: 0.4 ms becomes 1 ms, not 0.
    timer->start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    return id;
}

void MainThreadExecutor::cancel(TimerId id)
{
    const auto found = timers_.find(id);
    if (found == timers_.end())
        return;
    if (QTimer* timer = found->second) {
        timer->stop();
        timer->deleteLater();
    }
    timers_.erase(found);
}

bool MainThreadExecutor::isCurrent() const
{
    const QObject* context = context_.data();
    return context && context->thread() == QThread::currentThread();
}

}  // namespace corvandel
