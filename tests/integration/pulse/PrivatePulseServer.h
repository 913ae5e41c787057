#pragma once
// Test helpers for sound capture: a PulseAudio daemon of the test's own (so that tests which play
// tones, load devices or kill the server never disturb each other or the shared daemon), a tone
// played into its default output, and a pipe source fed like a microphone.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvandel::testing {

// A private daemon with one null sink "private_sink" (the default output) and no microphone.
// While it lives, PULSE_SERVER in this process points at it. Stops (SIGTERM) when destroyed.
class PrivatePulseServer {
public:
    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    const std::string& address() const { return address_; }
    const std::string& folder() const { return folder_; }
    // Runs pactl against this daemon; throws when it fails. Returns its standard output.
    std::string pactl(const std::vector<std::string>& arguments) const;
    // Ends the daemon at once, as a crash would.
    void kill();

private:
    std::string folder_;
    std::string address_;
    std::string previousServer_;
    bool hadPreviousServer_ = false;
    int pid_ = -1;
};

// A sine tone written through a playback stream into the default output, on its own thread.
class TonePlayer {
public:
    TonePlayer(double frequencyHz, double amplitude, double durationSeconds);
    ~TonePlayer();  // waits for the tone to end
    // Host-clock nanoseconds just before the first frame was handed to the server.
    std::int64_t startedNanoseconds() const { return started_.load(); }
    void wait();

private:
    std::atomic<std::int64_t> started_{0};
    std::thread thread_;
};

// Short tone bursts at a fixed period into the default output, on its own thread, noting for each
// burst when its first frame was written and when the server expected to play it.
class ClickTrack {
public:
    struct Click {
        std::int64_t writtenNanoseconds;
        std::int64_t expectedPlayNanoseconds;  // written + the playback latency the server reported
    };
    ClickTrack(double periodSeconds, double clickSeconds, int clickCount);
    ~ClickTrack();
    std::vector<Click> wait();

private:
    std::vector<Click> clicks_;
    std::thread thread_;
};

// module-pipe-source named `name`, mono f32 at 48 kHz, fed a sine tone in real time until destroyed
// (or until feeding stops). The module is unloaded when destroyed unless unload() was called.
class PipeMicrophone {
public:
    PipeMicrophone(const PrivatePulseServer& server, std::string name, std::string description);
    ~PipeMicrophone();
    const std::string& name() const { return name_; }
    void startTone(double frequencyHz, double amplitude);
    void unload();

private:
    void stopFeeding();

    const PrivatePulseServer& server_;
    std::string name_;
    std::string fifoPath_;
    std::string moduleIndex_;
    int fifo_ = -1;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};

}  // namespace corvandel::testing
