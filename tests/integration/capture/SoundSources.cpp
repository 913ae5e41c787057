/*
 * Makes sound by driving command-line tools: ffmpeg writes a sine to a WAV file that a spawned
 * paplay plays, and pactl loads a pipe source whose FIFO a thread fills with samples. Both classes
 * start everything in the constructor, throw when a step fails, and stop it in the destructor. The
 * feeder thread shares the running flag and the pipe's descriptor with its owner.
 */
#include "SoundSources.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "Process.h"

extern char** environ;

namespace corvandel::testing {
namespace {

constexpr int sampleRate = 48'000;

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

}  // namespace

SinkTone::SinkTone(const std::string& folder, double frequency, double seconds)
{
    const std::string wav = folder + "/tone-" + std::to_string(int(frequency)) + ".wav";
    const auto made = runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
        "sine=frequency=" + std::to_string(frequency) + ":sample_rate=48000:duration=" + std::to_string(seconds), "-ac",
        "2", wav});
    if (made.exitStatus != 0)
        throw std::runtime_error("cannot make the tone: " + made.standardError);
    std::vector<std::string> arguments = {"paplay", wav};
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must stay unchanged until
    // the spawn.
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv.data(), environ) != 0)
        throw std::runtime_error("cannot start paplay");
    pid_ = pid;
}

SinkTone::~SinkTone()
{
    if (pid_ > 0) {
        // Until the wait below reaps the child its pid cannot be reused, so the signal reaches no
        // other process even if paplay has already finished.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

PipeMicrophone::PipeMicrophone(const std::string& folder, double frequency)
    : sourceName_("corvandel_test_mic_" + std::to_string(getpid()))
    , fifo_(folder + "/microphone.fifo")
{
    const auto loaded = runProcess({"pactl", "load-module", "module-pipe-source", "source_name=" + sourceName_,
        "file=" + fifo_, "format=s16le", "rate=48000", "channels=1"});
    if (loaded.exitStatus != 0)
        throw std::runtime_error("cannot load module-pipe-source: " + loaded.standardError);
    module_ = trimmed(loaded.standardOutput);
    // The module holds the pipe open for reading. It stops reading while nobody records from the
    // source, so writes must never block: what does not fit is dropped.
    fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        throw std::runtime_error("cannot open the microphone pipe");
    feeder_ = std::thread([this, frequency] { feed(frequency); });
}

PipeMicrophone::~PipeMicrophone()
{
    running_ = false;
    // The feeder must have ended before the close, or it could write to a closed descriptor. It
    // looks at the flag once per 10 ms chunk.
    feeder_.join();
    ::close(fd_);
    runProcess({"pactl", "unload-module", module_});
}

void PipeMicrophone::feed(double frequency)
{
    constexpr int chunkFrames = sampleRate / 100;  // 10 ms
    std::vector<std::int16_t> chunk(chunkFrames);
    std::int64_t frame = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
        for (auto& sample : chunk) {
            sample =
                std::int16_t(std::lround(0.3 * 32767 * std::sin(2 * M_PI * frequency * double(frame) / sampleRate)));
            ++frame;
        }
        // A whole chunk or nothing (writes of up to PIPE_BUF bytes are atomic): the tone stays
        // whole even when a chunk is dropped.
        static_assert(chunkFrames * sizeof(std::int16_t) <= PIPE_BUF);
        // A full pipe gives EAGAIN and costs this chunk alone: frame has already moved on, so the
        // next chunk keeps its phase. Another error ends the feed.
        if (::write(fd_, chunk.data(), chunk.size() * sizeof(std::int16_t)) < 0 && errno != EAGAIN)
            return;
        // Advancing a fixed deadline holds the rate at 480 frames per 10 ms, as the time spent
        // computing and writing does not add up.
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace corvandel::testing
