#pragma once
// Hands work to another thread through Qt: a queued call on a QObject's thread, or a task for a
// thread pool. Qt runs the work after the hand-over and orders the two with its own locks, which
// ThreadSanitizer cannot see in a Qt that is not built with it: it then takes every read the work
// makes of what its sender wrote for a race. Here the work is handed over under a lock of ours
// that the work takes again before it touches anything, so the order is one the sanitizer sees.
//
// Threads: any. The lock is held while Qt queues the work and for an instant before the work runs,
// never while the work runs, and nothing else is locked under it.

#include <QMetaObject>
#include <QObject>
#include <functional>
#include <utility>

class QThreadPool;

namespace corvandel {

class HandOver {
public:
    // Runs `work` later on `context`'s thread, from its event queue; never at once.
    template <class Work> static void post(QObject* context, Work work)
    {
        const Sending sending;
        QMetaObject::invokeMethod(context, received(std::move(work)), Qt::QueuedConnection);
    }

    // Runs `work` on one of `pool`'s threads.
    static void start(QThreadPool& pool, std::function<void()> work);

private:
    class Sending {
    public:
        Sending();
        ~Sending();
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;
    };

    static void waitForSender();

    // The captures are read only after waitForSender(): the call of the lambda itself reads none.
    template <class Work> static auto received(Work work)
    {
        return [work = std::move(work)]() mutable {
            waitForSender();
            work();
        };
    }
};

}  // namespace corvandel
