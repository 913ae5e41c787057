#pragma once
// The one way the program ends. Every request (the menu's quit, the quit card, SIGTERM, SIGINT,
// SIGHUP, the session ending) waits until the upload queue has written what it holds in memory to
// the spool, and only then leaves the event loop.
//
// Threads: request() and the signal watch run on the main thread; `persist` runs on a thread of
// its own, so the event loop keeps turning (and the interface keeps painting) while it works.

#include <QObject>
#include <atomic>
#include <functional>
#include <string>
#include <thread>

class QSocketNotifier;

namespace corvandel {

class Termination : public QObject {
    Q_OBJECT
public:
    // `persist` blocks until every waiting upload is safe on disk; `finish` leaves the event loop
    // (QCoreApplication::quit when empty).
    explicit Termination(std::function<void()> persist, std::function<void()> finish = {}, QObject* parent = nullptr);
    ~Termination() override;

    // Starts the termination; later requests while it runs change nothing.
    void request(const std::string& reason);
    bool requested() const { return requested_; }
    // Blocks until a save under way has ended (at once when none runs).
    void waitForSave();

    // Routes SIGTERM, SIGINT and SIGHUP into request() through a pipe that the event loop watches.
    // Once per process.
    void watchSignals();

private:
    void readSignals();

    std::function<void()> persist_;
    std::function<void()> finish_;
    bool requested_ = false;
    std::thread worker_;
    QSocketNotifier* signalNotifier_ = nullptr;
};

}  // namespace corvandel
