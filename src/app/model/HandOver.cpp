/*
 * Orders each hand-over with one process-wide mutex: the sender holds it while Qt queues the work,
 * and the work locks and releases it before running.
 */
#include "app/model/HandOver.h"

#include <QThreadPool>
#include <mutex>

namespace corvandel {

namespace {

std::mutex handOverMutex;

}  // namespace

HandOver::Sending::Sending()
{
    handOverMutex.lock();
}

HandOver::Sending::~Sending()
{
    handOverMutex.unlock();
}

void HandOver::waitForSender()
{
    const std::lock_guard lock(handOverMutex);
}

void HandOver::start(QThreadPool& pool, std::function<void()> work)
{
    const Sending sending;
    pool.start(received(std::move(work)));
}

}  // namespace corvandel
