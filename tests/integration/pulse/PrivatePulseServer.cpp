/*
 * Runs a pulseaudio daemon in a temporary folder and sends known sounds through it. The server
 * object starts the daemon, waits until it answers and only then points PULSE_SERVER at it, so the
 * two players, which name no server, must be made after it. Each player opens its stream in the
 * constructor, where a failure can still be thrown, and hands it to a thread that writes, drains
 * and frees it. The microphone works through a pipe instead: a module in the daemon reads what a
 * feeder thread writes. It refers to the server object and must be destroyed first.
 */
#include "PrivatePulseServer.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Process.h"
#include "core/media/MediaTime.h"

extern char** environ;

namespace corvandel::testing {
namespace {

// The module arguments below repeat this rate as text, so a change has to be made there too.
constexpr int sampleRate = 48'000;

// mkdtemp replaces the X's inside the pattern, so the returned string is the real folder name. An
// empty TMPDIR counts as unset.
std::string makeFolder()
{
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvandel-pulse.XXXXXX";
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    return pattern;
}

// pactl ends its output with a newline, which must go before a module index can be passed back to
// it. The cast is needed because isspace is undefined for negative values.
std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

}  // namespace

PrivatePulseServer::PrivatePulseServer()
    : folder_(makeFolder())
{
    const std::string home = folder_ + "/home";
    const std::string runtime = folder_ + "/run";
    std::filesystem::create_directories(home);
    // Made separately to set the mode: a runtime folder should be open to its owner only.
    mkdir(runtime.c_str(), 0700);
    const std::string socket = folder_ + "/pulse.socket";
    address_ = "unix:" + socket;

    // Without daemonizing, the process stays our direct child, which waitpid needs. The -n skips
    // the default start script, so only the two modules named here are loaded, and the negative
    // idle time keeps the daemon up while it has no clients.
    std::vector<std::string> arguments = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
        "--use-pid-file=no", "-n", "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
        "--load=module-null-sink sink_name=private_sink rate=48000 channels=2"};
    // Its own home and runtime folder, and no session bus: nothing of it is shared.
    std::vector<std::string> environment =
        environmentWith({{"HOME", home}, {"XDG_RUNTIME_DIR", runtime}, {"XDG_CONFIG_HOME", home + "/.config"},
            {"XDG_CACHE_HOME", home + "/.cache"}, {"XDG_DATA_HOME", home + "/.local/share"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + folder_ + "/no-bus"}, {"PULSE_SERVER", ""}});
    const std::string logPath = folder_ + "/pulse.log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in the order they were added, so standard error joins the log only because
    // standard output was opened before.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    pid_t pid = -1;
    // posix_spawnp returns the error number instead of setting errno.
    const int spawned = posix_spawnp(&pid, "pulseaudio", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // A constructor that throws gets no destructor call, so each failure path removes the
        // folder itself.
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("cannot start pulseaudio: " + std::string(std::strerror(spawned)));
    }
    pid_ = pid;

    // Readiness is the daemon answering; it has no other signal to wait on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < deadline) {
        // A daemon that has already exited ends the wait at once instead of after 20 seconds. This
        // call also reaps it, so the pid is forgotten: the system may give the number to another
        // process.
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            break;
        }
        ready = runProcess({"pactl", "info"}, {{"PULSE_SERVER", address_}}).exitStatus == 0;
        if (!ready)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!ready) {
        std::string log;
        if (FILE* file = std::fopen(logPath.c_str(), "r")) {
            char buffer[4096];
            log.append(buffer, std::fread(buffer, 1, sizeof buffer, file));
            std::fclose(file);
        }
        kill();
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("the private pulseaudio did not start: " + log);
    }

    // Reached only with a running daemon, so a failed start leaves the environment as it was. The
    // old value is copied because setenv may invalidate the pointer.
    if (const char* previous = std::getenv("PULSE_SERVER")) {
        hadPreviousServer_ = true;
        previousServer_ = previous;
    }
    setenv("PULSE_SERVER", address_.c_str(), 1);
}

PrivatePulseServer::~PrivatePulseServer()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The daemon must be gone before its folder is removed, or it could still be writing
        // there.
        waitpid(pid_, nullptr, 0);
    }
    if (hadPreviousServer_)
        setenv("PULSE_SERVER", previousServer_.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    std::error_code ignored;
    // The overload with an error code reports failure without throwing, as a destructor needs.
    std::filesystem::remove_all(folder_, ignored);
}

std::string PrivatePulseServer::pactl(const std::vector<std::string>& arguments) const
{
    std::vector<std::string> command = {"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const ProcessResult result = runProcess(command, {{"PULSE_SERVER", address_}});
    if (result.exitStatus != 0)
        throw std::runtime_error(
            "pactl " + (arguments.empty() ? "" : arguments[0]) + " failed: " + result.standardError);
    return trimmed(result.standardOutput);
}

// Returns once the daemon is reaped; a second call does nothing. PULSE_SERVER still names the dead
// daemon until this object is destroyed, so new clients fail to connect rather than reach another
// server.
void PrivatePulseServer::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

TonePlayer::TonePlayer(double frequencyHz, double amplitude, double durationSeconds)
{
    // A short target length makes each write wait for the sink, so the tone is heard about when
    // it is written, and the start time below means something.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, 1};
    pa_buffer_attr attributes;
    // All bits set is PulseAudio's mark for "let the server choose", so only the length set next
    // is ours. 40 ms is 1920 frames of 4 bytes, or 7680 bytes.
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.tlength = std::uint32_t(pa_usec_to_bytes(40'000, &spec));
    int error = 0;
    pa_simple* playback = pa_simple_new(
        nullptr, "corvandel-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, &attributes, &error);
    if (!playback)
        throw std::runtime_error(std::string("cannot play a tone: ") + pa_strerror(error));
    thread_ = std::thread([this, playback, frequencyHz, amplitude, durationSeconds] {
        const int total = int(durationSeconds * sampleRate);
        const int chunk = sampleRate / 100;
        std::vector<float> samples(size_t(chunk), 0.0f);
        // Writes whole chunks of 480 frames, so a length that is no multiple of 10 ms is rounded
        // up. The phase is taken from the frame's position in the whole tone, which keeps the sine
        // unbroken between chunks.
        for (int written = 0; written < total; written += chunk) {
            for (int i = 0; i < chunk; ++i)
                samples[size_t(i)] = float(amplitude * std::sin(2 * M_PI * frequencyHz * (written + i) / sampleRate));
            if (written == 0)
                started_ = hostClockNow().value;
            int error = 0;
            if (pa_simple_write(playback, samples.data(), samples.size() * sizeof(float), &error) < 0)
                break;
        }
        int error = 0;
        // Blocks until the queued sound has been played. Freeing the stream straight away would
        // cut off the tone's end.
        pa_simple_drain(playback, &error);
        pa_simple_free(playback);
    });
}

// Destroying a thread that is still joinable would end the program.
TonePlayer::~TonePlayer()
{
    wait();
}

void TonePlayer::wait()
{
    if (thread_.joinable())
        thread_.join();
}

// The period must be a multiple of the 5 ms chunk for each click to be noted. 0.5 s is 24,000
// frames, or 100 chunks of 240, so each click starts on a chunk boundary; with 600 frames only
// every second click would.
ClickTrack::ClickTrack(double periodSeconds, double clickSeconds, int clickCount)
{
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sampleRate, 1};
    pa_buffer_attr attributes;
    std::memset(&attributes, 0xff, sizeof attributes);
    attributes.tlength = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
    int error = 0;
    pa_simple* playback = pa_simple_new(
        nullptr, "corvandel-test", PA_STREAM_PLAYBACK, nullptr, "clicks", &spec, nullptr, &attributes, &error);
    if (!playback)
        throw std::runtime_error(std::string("cannot play clicks: ") + pa_strerror(error));
    thread_ = std::thread([this, playback, periodSeconds, clickSeconds, clickCount] {
        const auto period = std::int64_t(periodSeconds * sampleRate);
        const auto click = std::int64_t(clickSeconds * sampleRate);
        const std::int64_t chunk = sampleRate / 200;  // 5 ms
        std::vector<float> samples(static_cast<size_t>(chunk));
        for (std::int64_t written = 0; written < period * clickCount; written += chunk) {
            for (std::int64_t i = 0; i < chunk; ++i) {
                // Counts from the start of the current period, so each click begins at the same
                // phase of the sine, at zero.
                const std::int64_t position = (written + i) % period;
                samples[size_t(i)] =
                    position < click ? float(0.5 * std::sin(2 * M_PI * 1000 * double(position) / sampleRate)) : 0.0f;
            }
            int error = 0;
            // Taken before the chunk is written, so the latency covers only the sound queued ahead
            // of the click. It comes in microseconds: 20,000 adds 20,000,000 nanoseconds.
            if (written % period == 0) {
                const std::int64_t now = hostClockNow().value;
                const pa_usec_t latency = pa_simple_get_latency(playback, &error);
                clicks_.push_back({now, now + std::int64_t(latency) * 1000});
            }
            if (pa_simple_write(playback, samples.data(), samples.size() * sizeof(float), &error) < 0)
                break;
        }
        int error = 0;
        pa_simple_drain(playback, &error);
        pa_simple_free(playback);
    });
}

ClickTrack::~ClickTrack()
{
    wait();
}

// The list is read only after the join, so it needs no lock. Later calls return the same clicks.
std::vector<ClickTrack::Click> ClickTrack::wait()
{
    if (thread_.joinable())
        thread_.join();
    return clicks_;
}

PipeMicrophone::PipeMicrophone(const PrivatePulseServer& server, std::string name, std::string description)
    : server_(server)
    , name_(std::move(name))
    , fifoPath_(server.folder() + "/" + name_ + ".fifo")
{
    // The feeder may write after the module (the reader) is gone.
    signal(SIGPIPE, SIG_IGN);
    // The reply is the module's index, which unload() needs.
    moduleIndex_ = server_.pactl({"load-module", "module-pipe-source", "source_name=" + name_, "file=" + fifoPath_,
        "format=float32le", "rate=48000", "channels=1", "source_properties=device.description=" + description});
    // The module must be loaded first: opening a pipe for writing without blocking fails while
    // nobody has it open for reading.
    fifo_ = open(fifoPath_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_ < 0)
        throw std::runtime_error("cannot open the pipe source's fifo: " + std::string(std::strerror(errno)));
}

PipeMicrophone::~PipeMicrophone()
{
    // The feeder has to end before the pipe is closed, or it could write to a descriptor that is
    // closed or reused.
    stopFeeding();
    if (!moduleIndex_.empty()) {
        try {
            unload();
        } catch (const std::exception&) {
            // the daemon may be gone already
        }
    }
    if (fifo_ >= 0)
        close(fifo_);
}

void PipeMicrophone::startTone(double frequencyHz, double amplitude)
{
    // Assigning to a thread that is still joinable would end the program. This call also clears
    // feeding_, so the flag is set after it.
    stopFeeding();
    feeding_ = true;
    feeder_ = std::thread([this, frequencyHz, amplitude] {
        // Fed in real time, 10 ms at a time, as a microphone would deliver.
        const int chunk = sampleRate / 100;
        std::vector<float> samples(static_cast<size_t>(chunk));
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t written = 0; feeding_; written += chunk) {
            for (int i = 0; i < chunk; ++i)
                samples[size_t(i)] =
                    float(amplitude * std::sin(2 * M_PI * frequencyHz * double(written + i) / sampleRate));
            // EAGAIN means that the pipe is full: the chunk is dropped and the feeder keeps its
            // pace. Other errors, such as a reader that has gone, end it.
            if (write(fifo_, samples.data(), samples.size() * sizeof(float)) < 0 && errno != EAGAIN)
                break;
            // Each deadline follows from the last one and not from the present time, so a late
            // wake-up is caught up and delays do not add up.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
}

// The feeder looks at the flag once per chunk, so the join takes about 10 ms. Without a feeder
// this does nothing harmful.
void PipeMicrophone::stopFeeding()
{
    feeding_ = false;
    if (feeder_.joinable())
        feeder_.join();
}

void PipeMicrophone::unload()
{
    const std::string index = moduleIndex_;
    // Cleared before the call, so that the destructor does not unload the module again, even when
    // pactl throws.
    moduleIndex_.clear();
    server_.pactl({"unload-module", index});
}

}  // namespace corvandel::testing
