// corvandel-bench-quality: encodes lossless references through the segment writer, as a
// recording would (no sound, key frames every 4 s, segments of 4 s), at the automatic bit rate for
// the reference's size and frame rate and at half of it, and prints for each codec the bit rate it
// reached, SSIM-Y and PSNR-Y against the reference (FFmpeg's ssim and psnr filters), CPU seconds
// per media second and the speed. The encoder runs on the given cores only, as on a machine with
// that many; the reference is decoded by an ffmpeg process on the other cores and not counted.
// bench/quality/quality.sh records the references.
//
// corvandel-bench-quality [--cpus 0,1] [--codecs h264,hevc] [--out folder] name reference…

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Bitrate.h"
#include "core/media/SampleBuffers.h"
#include "core/media/SegmentWriter.h"

using namespace corvandel;

namespace {

// Measures how well and how fast each codec encodes each reference at two bit rates, and prints a
// row for each run. main probes a reference for its size and rate, then encode pulls decoded
// frames from a FrameReader, pushes them through a SegmentWriter and writes the segments to a
// file, which compare then scores against the reference. FrameReader's thread and encode meet at a
// bounded queue under one mutex. CPU affinity is shared state too: encode changes it on the main
// thread, and later threads and child processes inherit it, so the order of those calls matters.
constexpr double keyFrameSeconds = 4.0;
// Equal to keyFrameSeconds, so a key frame is due wherever a new segment is.
constexpr double segmentSeconds = 4.0;
// Counted in frames, and it bounds memory: 48 I420 frames of 1920 × 1080 at 3,110,400 bytes each
// are about 149 MB.
constexpr std::size_t readAhead = 48;

// Accepts single numbers and ranges: "0,2-3" gives CPUs 0, 2 and 3. An empty list, an empty item,
// a reversed range such as "3-1" or a number outside the set gives nothing, and main then prints
// the usage.
std::optional<cpu_set_t> parseCpus(const std::string& text)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ',')) {
        int first = 0;
        int last = 0;
        char dash = 0;
        std::stringstream range(item);
        if (!(range >> first))
            return std::nullopt;
        last = first;
        // For a lone number no dash can be read, so last keeps the value of first. Once some
        // character follows, it must be a dash with a number after it: "2-" and "2x" are refused.
        if (range >> dash && (dash != '-' || !(range >> last)))
            return std::nullopt;
        if (first < 0 || last < first || last >= CPU_SETSIZE)
            return std::nullopt;
        for (int cpu = first; cpu <= last; ++cpu)
            CPU_SET(cpu, &set);
    }
    if (CPU_COUNT(&set) == 0)
        return std::nullopt;
    return set;
}

// The CPUs this process may use that are not in `taken`; all of them when none is left.
cpu_set_t otherCpus(const cpu_set_t& taken)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t rest;
    CPU_ZERO(&rest);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed) && !CPU_ISSET(cpu, &taken))
            CPU_SET(cpu, &rest);
    }
    // With CPUs 0 to 3 allowed and 0 and 1 taken, this gives 2 and 3. On a machine with just 0 and
    // 1 nothing is left, so decoder and encoder share both, since an empty set can't be applied.
    return CPU_COUNT(&rest) > 0 ? rest : allowed;
}

double seconds(const timeval& time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

double cpuSeconds(int who)
{
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A child process run with an argument vector; its standard output (and standard error when
// `withErrors`) comes through `output`.
struct Child {
    pid_t pid = -1;
    int output = -1;
};

Child spawn(const std::vector<std::string>& arguments, const cpu_set_t* cpus, bool withErrors)
{
    // Built before the fork: in a process with several threads, the child should do little more
    // than system calls until it execs. The pointers refer to the strings in `arguments`, which
    // outlive the call.
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    // Close-on-exec drops the child's original pipe ends at the exec, while the copies dup2 makes
    // stay open.
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid < 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return {};
    }
    if (pid == 0) {
        // Set before the exec, since affinity survives it and passes on to the threads the program
        // starts. With null `cpus` the child keeps the affinity of the calling thread.
        if (cpus)
            sched_setaffinity(0, sizeof *cpus, cpus);
        dup2(pipeFds[1], STDOUT_FILENO);
        if (withErrors)
            dup2(pipeFds[1], STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        if (null >= 0)
            dup2(null, STDIN_FILENO);
        execvp(argv[0], argv.data());
        // Reached only when the exec fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be flushed twice.
        _exit(127);
    }
    // The parent has to drop its write end, or reading would never see the end of the output after
    // the child exits.
    close(pipeFds[1]);
    // Room for a few frames in the pipe: fewer wake-ups per frame.
    fcntl(pipeFds[0], F_SETPIPE_SZ, 1 << 20);
    return {pid, pipeFds[0]};
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) { }
    // A child killed by a signal gives 128 plus its number, as in a shell: SIGTERM (15) becomes
    // 143. Callers can thus treat anything but 0 as failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a program to its end; its output and errors, or nothing when it failed.
std::optional<std::string> run(const std::vector<std::string>& arguments)
{
    Child child = spawn(arguments, nullptr, true);
    if (child.pid < 0)
        return std::nullopt;
    std::string text;
    char chunk[65536];
    // The output is drained before the wait; a child blocked on a full pipe would otherwise never
    // exit, and both sides would hang.
    for (;;) {
        const ssize_t count = read(child.output, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(chunk, std::size_t(count));
    }
    close(child.output);
    if (waitFor(child.pid) != 0) {
        std::fprintf(stderr, "%s failed:\n%s\n", arguments[0].c_str(), text.c_str());
        return std::nullopt;
    }
    return text;
}

// A pipe hands over whatever it holds, often less than a frame, so reads repeat until `size` bytes
// are in. An end of file part-way also gives false, so an incomplete last frame is dropped.
bool readFully(int fd, std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = read(fd, data, size);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        data += count;
        size -= std::size_t(count);
    }
    return true;
}

struct Reference {
    std::string name;
    std::string path;
    int width = 0;
    int height = 0;
    int fps = 0;
};

// Fills in the size and rate from ffprobe's line, for example "1920,1080,30000/1001", where the
// rate 29.97 is rounded to 30. That whole number is then the time base for encoding and comparing.
// False when ffprobe fails, a field is missing, or a size, the divisor or the rounded rate isn't
// positive.
bool probe(Reference& reference)
{
    const auto text = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
        "stream=width,height,r_frame_rate", "-of", "csv=p=0", reference.path});
    int num = 0;
    int den = 0;
    if (!text || std::sscanf(text->c_str(), "%d,%d,%d/%d", &reference.width, &reference.height, &num, &den) != 4 ||
        den <= 0 || reference.width <= 0 || reference.height <= 0)
        return false;
    reference.fps = int(std::lround(double(num) / den));
    return reference.fps > 0;
}

// Decodes the reference in an ffmpeg process on `cpus` into I420 frames, a few frames ahead.
class FrameReader {
public:
    FrameReader(const Reference& reference, const cpu_set_t& cpus)
        : reference_(reference)
        , cpus_(cpus)
        , thread_([this] { run(); })
    { }
    // Also works while frames are left over: the flag wakes a thread waiting for room in the
    // queue, which then ends ffmpeg and returns. Without it the join would wait forever on a full
    // queue.
    ~FrameReader()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The next frame, or null at the end. `waited` tells whether the encoder had to wait for it.
    std::shared_ptr<const PixelBuffer> next(bool& waited)
    {
        std::unique_lock lock(mutex_);
        // Taken before the wait, while it still tells whether the queue had run dry. An empty
        // queue after the end doesn't count as waiting.
        waited = frames_.empty() && !ended_;
        changed_.wait(lock, [&] { return !frames_.empty() || ended_; });
        if (frames_.empty())
            return nullptr;
        auto frame = std::move(frames_.front());
        frames_.pop_front();
        // Unlocked before notifying, so the reader thread can take the mutex at once and fill the
        // freed place.
        lock.unlock();
        changed_.notify_all();
        return frame;
    }

    // Waits until the first frames are read, so that start-up is not timed.
    void prime()
    {
        std::unique_lock lock(mutex_);
        // The end counts as well: a reference shorter than readAhead never fills the queue.
        changed_.wait(lock, [&] { return frames_.size() >= readAhead || ended_; });
    }

    // Stays 0 until the thread has finished. It is set under the same lock as ended_, so once next
    // has returned null the value is final.
    double cpuSeconds() const
    {
        std::lock_guard lock(mutex_);
        return cpuSeconds_;
    }

    // 0 until the thread has stored its id. After prime it is set, because the id is stored before
    // the first frame is queued.
    pid_t threadId() const
    {
        std::lock_guard lock(mutex_);
        return tid_;
    }

private:
    void run()
    {
        // The leading :: is needed, since the member of the same name hides the free function
        // here.
        const double cpuBefore = ::cpuSeconds(RUSAGE_THREAD);
        pthread_setaffinity_np(pthread_self(), sizeof cpus_, &cpus_);
        {
            std::lock_guard lock(mutex_);
            tid_ = gettid();
        }
        Child child = spawn(
            {"ffmpeg", "-nostdin", "-v", "error", "-i", reference_.path, "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"},
            &cpus_, false);
        const int w = reference_.width;
        const int h = reference_.height;
        // Chroma sizes round up for odd dimensions: a width of 1281 has 641 chroma samples a row.
        // A 1280 × 720 frame takes 921,600 + 2 × 230,400 = 1,382,400 bytes.
        const int cw = (w + 1) / 2;
        const int ch = (h + 1) / 2;
        std::vector<std::uint8_t> raw(std::size_t(w) * h + 2 * std::size_t(cw) * ch);
        // When ffmpeg couldn't be started, output is -1 and the loop is skipped. The end is still
        // announced below, so next returns null and nobody waits forever.
        while (child.output >= 0 && readFully(child.output, raw.data(), raw.size())) {
            auto frame = PixelBuffer::make(PixelFormat::i420, w, h);
            const std::uint8_t* from = raw.data();
            // ffmpeg writes the planes without padding, while the rows of a PixelBuffer lie
            // strides[plane] bytes apart, so each row is copied on its own.
            for (int plane = 0; plane < 3; ++plane) {
                const int pw = plane == 0 ? w : cw;
                const int ph = plane == 0 ? h : ch;
                for (int row = 0; row < ph; ++row, from += pw)
                    std::memcpy(frame->plane(plane) + std::size_t(row) * std::size_t(frame->strides[plane]), from,
                        std::size_t(pw));
            }
            std::unique_lock lock(mutex_);
            // This holds back the decoder: while the queue is full nothing reads the pipe, and
            // ffmpeg blocks once that is full too.
            changed_.wait(lock, [&] { return frames_.size() < readAhead || stopping_; });
            // Leaving the loop also releases `lock`, which the locking further down relies on.
            if (stopping_)
                break;
            frames_.push_back(std::move(frame));
            lock.unlock();
            changed_.notify_all();
        }
        if (child.pid > 0) {
            // Matters when stopping early, as ffmpeg may still be decoding or blocked on the pipe.
            // After a normal end it does no harm: the pid can't be reused until waitFor has reaped
            // the child.
            kill(child.pid, SIGTERM);
            close(child.output);
            waitFor(child.pid);
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        cpuSeconds_ = ::cpuSeconds(RUSAGE_THREAD) - cpuBefore;
        changed_.notify_all();
    }

    const Reference reference_;
    const cpu_set_t cpus_;
    // Guards the queue, the flags, the CPU time and the thread id; the two const fields above need
    // no lock. Mutable so that the const getters can take it.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::shared_ptr<const PixelBuffer>> frames_;
    bool ended_ = false;
    bool stopping_ = false;
    double cpuSeconds_ = 0;
    pid_t tid_ = 0;
    std::thread thread_;  // last: starts once the fields above exist
};

// Puts every thread of this process but `except` on `cpus`; the number that were elsewhere.
// x265's workers (built with NUMA support) take the whole node's CPUs when they start.
int confineThreads(const cpu_set_t& cpus, const std::vector<pid_t>& except)
{
    int moved = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t tid = pid_t(std::atoi(entry.path().filename().c_str()));
        // The caller's own threads are left where they are, as they belong on the reader's cores.
        if (tid <= 0 || std::find(except.begin(), except.end(), tid) != except.end())
            continue;
        cpu_set_t current;
        CPU_ZERO(&current);
        // A thread may end between the listing and this call; the call then fails and the thread
        // is passed over.
        if (sched_getaffinity(tid, sizeof current, &current) == 0 && !CPU_EQUAL(&current, &cpus)) {
            sched_setaffinity(tid, sizeof cpus, &cpus);
            ++moved;
        }
    }
    return moved;
}

// The outcome of one run. An empty `failure` means success; after a failure the other fields may
// be partly filled, so main looks at `failure` first.
struct Encoding {
    int frames = 0;
    std::int64_t mediaBytes = 0;
    double wallSeconds = 0;
    double cpuSeconds = 0;
    int waits = 0;
    int strayThreads = 0;
    std::string failure;
};

// Encodes the whole reference into outPath as fast as the frames come. The reader is primed before
// any clock starts, the writer is made while this thread sits on the encoder's cores, and this
// thread then moves back to the reader's cores to feed frames. The file is closed on return, so
// compare can read it.
Encoding encode(const Reference& reference, VideoCodec codec, std::int64_t bitrate, const cpu_set_t& encoderCpus,
    const std::string& outPath)
{
    Encoding result;
    // This thread stays on readerCpus after the first run, so later runs start from that smaller
    // set. The result is the same: 0 to 3 without 0 and 1 gives 2 and 3, and taking 0 and 1 from
    // that changes nothing.
    const cpu_set_t readerCpus = otherCpus(encoderCpus);
    FrameReader reader(reference, readerCpus);
    reader.prime();

    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    std::mutex outMutex;
    // RUSAGE_SELF covers the threads of this process but not its children, so the time of the
    // decoding ffmpeg stays out.
    const double processBefore = cpuSeconds(RUSAGE_SELF);
    const double mainBefore = cpuSeconds(RUSAGE_THREAD);
    // Threads the writer starts inherit the cores of the thread that makes it.
    pthread_setaffinity_np(pthread_self(), sizeof encoderCpus, &encoderCpus);
    // Declared after the file, the mutex and the result that its callback refers to, so it is
    // destroyed before them on every way out.
    std::optional<SegmentWriter> writer;
    try {
        writer.emplace(VideoSettings(reference.width, reference.height, reference.fps, bitrate, keyFrameSeconds, codec),
            std::nullopt, segmentSeconds, false, [&](Segment segment) {
                std::lock_guard lock(outMutex);
                out.write(reinterpret_cast<const char*>(segment.data.data()), std::streamsize(segment.data.size()));
                // Other segments go into the file too but don't count towards the reached bit
                // rate.
                if (segment.media())
                    result.mediaBytes += std::int64_t(segment.data.size());
            });
    } catch (const std::exception& error) {
        // Restored on failure as well, or this thread and the children it starts later would stay
        // on the encoder's cores.
        pthread_setaffinity_np(pthread_self(), sizeof readerCpus, &readerCpus);
        result.failure = error.what();
        return result;
    }
    pthread_setaffinity_np(pthread_self(), sizeof readerCpus, &readerCpus);
    const std::vector<pid_t> mine = {gettid(), reader.threadId()};

    const MediaTime start = MediaTime::make(0, reference.fps);
    const auto wallBefore = std::chrono::steady_clock::now();
    for (;;) {
        bool waited = false;
        auto frame = reader.next(waited);
        if (!frame)
            break;
        result.waits += waited ? 1 : 0;
        // Times are built from the frame number, not by adding up durations: frame 45 at 30 fps
        // starts at 45/30 = 1.5 s.
        const MediaTime at = start + MediaTime::make(result.frames, reference.fps);
        writer->appendVideo(*SampleBuffers::video(std::move(frame), at, MediaTime::make(1, reference.fps)));
        ++result.frames;
        // Checked twice, as worker threads may appear only after encoding is under way. A thread
        // that strays again by frame 30 is counted a second time, and a reference shorter than 30
        // frames gets just the first check.
        if (result.frames == 2 || result.frames == 30)
            result.strayThreads += confineThreads(encoderCpus, mine);
    }
    try {
        writer->finish();
    } catch (const std::exception& error) {
        result.failure = error.what();
    }
    result.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    // Destroyed before CPU time is read, so the work of its destructor is included there, while
    // the wall time has already been taken.
    writer.reset();
    result.cpuSeconds =
        cpuSeconds(RUSAGE_SELF) - processBefore - (cpuSeconds(RUSAGE_THREAD) - mainBefore) - reader.cpuSeconds();
    return result;
}

struct Comparison {
    double ssimY = 0;
    double ssimYdB = 0;
    double psnrY = 0;
};

// FFmpeg's ssim and psnr of the encoding's luma against the reference, frame by frame (both
// renumbered, since the containers round times differently).
std::optional<Comparison> compare(const std::string& encoded, const Reference& reference)
{
    // Gives frame N the time N/fps in both inputs, so the filters pair equal frame numbers
    // whatever the containers say. Each input is split because ssim and psnr both consume one
    // copy.
    const std::string tb = "settb=1/" + std::to_string(reference.fps) + ",setpts=N";
    const std::string graph = "[0:v]" + tb + ",split[e1][e2];[1:v]" + tb + ",split[r1][r2];[e1][r1]ssim;[e2][r2]psnr";
    // The filters log their summaries at info level to standard error, which run captures along
    // with the output; a quieter level would leave nothing to parse.
    const auto text = run({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "info", "-i", encoded, "-i",
        reference.path, "-lavfi", graph, "-f", "null", "-"});
    if (!text)
        return std::nullopt;
    Comparison comparison;
    std::smatch match;
    if (!std::regex_search(*text, match, std::regex(R"(SSIM Y:([0-9.]+) \(([0-9.inf]+)\))")))
        return std::nullopt;
    comparison.ssimY = std::atof(match[1].str().c_str());
    // The dB figure is -10·log10(1 - SSIM), so 0.99 gives 20 dB. Identical pictures give "inf",
    // shown as 99 to keep the column numeric.
    comparison.ssimYdB = match[2].str() == "inf" ? 99.0 : std::atof(match[2].str().c_str());
    if (!std::regex_search(*text, match, std::regex(R"(PSNR y:([0-9.inf]+))")))
        return std::nullopt;
    comparison.psnrY = match[1].str() == "inf" ? 99.0 : std::atof(match[1].str().c_str());
    return comparison;
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--cpus 0,1] [--codecs h264,hevc] [--out folder] name reference…\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string cpusText = "0,1";
    std::vector<VideoCodec> codecs(allVideoCodecs.begin(), allVideoCodecs.end());
    std::string outFolder = std::filesystem::temp_directory_path().string();
    std::vector<Reference> references;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option at the very end has no value, fails this test and the next, and so leads to
        // the usage message.
        if ((argument == "--cpus" || argument == "--codecs" || argument == "--out") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (argument == "--cpus")
                cpusText = value;
            else if (argument == "--out")
                outFolder = value;
            else {
                // The given list replaces the default of all codecs. An empty value leaves none,
                // which is refused after the loop.
                codecs.clear();
                std::stringstream list(value);
                std::string item;
                while (std::getline(list, item, ',')) {
                    const auto codec = videoCodecFromRaw(item);
                    if (!codec)
                        return usage(argv[0]);
                    codecs.push_back(*codec);
                }
            }
        } else if (argument.rfind("--", 0) != 0 && i + 1 < argc) {
            // Arguments pair up as name and path. Size and rate stay 0 until probe fills them in;
            // a name without a path gives the usage message.
            references.push_back({argument, argv[++i]});
        } else {
            return usage(argv[0]);
        }
    }
    const auto cpus = parseCpus(cpusText);
    if (!cpus || references.empty() || codecs.empty())
        return usage(argv[0]);

    std::printf("%-10s %-5s %-5s %10s %10s %7s %8s %8s %8s %7s\n", "content", "codec", "rate", "target", "reached",
        "SSIM-Y", "SSIM-Y", "PSNR-Y", "CPU-s/s", "speed");
    std::fflush(stdout);
    for (auto& reference : references) {
        if (!probe(reference)) {
            std::fprintf(stderr, "cannot read %s\n", reference.path.c_str());
            // One unreadable reference doesn't end the run or change the exit status.
            continue;
        }
        for (VideoCodec codec : codecs) {
            const std::int64_t automatic = Bitrate::automatic(
                std::int64_t(reference.width) * reference.height, reference.fps, Detail::balanced, codec);
            for (const bool half : {false, true}) {
                const std::int64_t bitrate = half ? automatic / 2 : automatic;
                const std::string codecName(rawValue(codec));
                // Name, codec and rate keep the files of one reference apart, but two references
                // given the same name would overwrite each other's. The files are left in the
                // folder afterwards.
                const std::string outPath =
                    outFolder + "/" + reference.name + "-" + codecName + (half ? "-half" : "-auto") + ".mp4";
                const Encoding encoding = encode(reference, codec, bitrate, *cpus, outPath);
                if (!encoding.failure.empty() || encoding.frames == 0) {
                    std::printf("%-10s %-5s %-5s failed: %s\n", reference.name.c_str(), codecName.c_str(),
                        half ? "half" : "auto", encoding.failure.empty() ? "no frames" : encoding.failure.c_str());
                    continue;
                }
                const double mediaSeconds = double(encoding.frames) / reference.fps;
                const auto comparison = compare(outPath, reference);
                // For 300 frames at 30 fps (10 s), 5,000,000 media bytes print as 4.00 Mb/s, and 4
                // s of wall time as 2.50×. More than 300 / 50 = 6 waits add the remark about
                // input, because the speed then partly reflects the decoder. A failed comparison
                // prints zeros and says so.
                std::printf("%-10s %-5s %-5s %5.2f Mb/s %5.2f Mb/s %7.4f %5.1f dB %5.1f dB %8.2f %6.2f×%s%s\n",
                    reference.name.c_str(), codecName.c_str(), half ? "half" : "auto", double(bitrate) / 1e6,
                    double(encoding.mediaBytes) * 8 / mediaSeconds / 1e6, comparison ? comparison->ssimY : 0.0,
                    comparison ? comparison->ssimYdB : 0.0, comparison ? comparison->psnrY : 0.0,
                    encoding.cpuSeconds / mediaSeconds, mediaSeconds / encoding.wallSeconds,
                    encoding.waits > encoding.frames / 50 ? " (waited for input)" : "",
                    comparison ? "" : " (no comparison)");
                if (encoding.strayThreads > 0)
                    std::printf("%-10s %d encoder threads had left the given cores and were put back\n", "",
                        encoding.strayThreads);
                // Each row is shown as soon as it is ready, even when the output goes to a file or
                // pipe, as one encoding can take long.
                std::fflush(stdout);
            }
        }
    }
    return 0;
}
