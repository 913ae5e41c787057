#pragma once
// The one way the program ends. Every request (the menu's quit, the quit card, SIGTERM, SIGINT,
// SIGHUP, the session ending) first lets a running take end properly (its last segment written,
// its finish job submitted), then waits until the upload queue has written what it holds in memory
// to the spool, and only then leaves the event loop: with status 0, or 1 when jobs could not be
// saved.
//
// Threads: request() and the signal watch run on the main thread; `prepare` is called there and
// may answer later, from the main thread; `persist` runs on a thread of its own, so the event loop
// keeps turning (and the interface keeps painting) while it works.

#include <QObject>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

class QSocketNotifier;

namespace corvandel {

class Termination : public QObject {
    Q_OBJECT
public:
    // `persist` blocks until every waiting upload is safe on disk and returns how many jobs could
    // not be saved; `finish` leaves the event loop with a status (QCoreApplication::exit when
    // empty).
    explicit Termination(
        std::function<int()> persist, std::function<void(int status)> finish = {}, QObject* parent = nullptr);
    ~Termination() override;

    // Runs before the save and calls `ready` when the save may begin. The save begins anyway once
    // `prepareTimeout` has passed.
    std::function<void(std::function<void()> ready)> prepare;
    std::chrono::milliseconds prepareTimeout{6000};

    // Starts the termination; later requests while it runs change nothing.
    void request(const std::string& reason);
    bool requested() const { return requested_; }
    // Blocks until a save under way has ended (at once when none runs).
    void waitForSave();

    // Catches SIGTERM, SIGINT and SIGHUP into a pipe from now on, so that one that comes before the
    // event loop runs still ends the program through request(). Once per process; before the
    // application object exists.
    static void catchSignals();
    // Routes the caught signals into request(): the event loop watches the pipe. Catches them first
    // when catchSignals() was not called.
    void watchSignals();

private:
    void save();
    void readSignals();

    std::function<int()> persist_;
    std::function<void(int)> finish_;
    bool requested_ = false;
    bool saving_ = false;
    std::thread worker_;
    QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace corvandel
