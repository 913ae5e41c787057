#pragma once
// Sound for the PulseAudio daemon the tests run with: a tone played into the default output, and
// a microphone fed from a pipe with another tone.
//
// Threads: construct and destroy on the test's thread; PipeMicrophone feeds on a thread of its own.

#include <atomic>
#include <string>
#include <thread>

namespace corvandel::testing {

// A sine played into the default sink by paplay until destroyed.
class SinkTone {
public:
    SinkTone(const std::string& folder, double frequency, double seconds);
    ~SinkTone();
    SinkTone(const SinkTone&) = delete;
    SinkTone& operator=(const SinkTone&) = delete;

private:
    int pid_ = -1;
};

// A pipe source (module-pipe-source) of this process, fed with a sine in real time.
class PipeMicrophone {
public:
    PipeMicrophone(const std::string& folder, double frequency);
    ~PipeMicrophone();
    PipeMicrophone(const PipeMicrophone&) = delete;
    PipeMicrophone& operator=(const PipeMicrophone&) = delete;

    // The source's name, the device id a recorder is given.
    const std::string& sourceName() const { return sourceName_; }

private:
    void feed(double frequency);

    std::string sourceName_;
    std::string fifo_;
    std::string module_;
    int fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread feeder_;
};

}  // namespace corvandel::testing
