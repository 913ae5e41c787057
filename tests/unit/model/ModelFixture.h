/*
 * Provides the fakes and the base class with which the model tests build an AppModel and watch
 * what it does to the outside. dependencies() wires the fakes into the model, makeModel() builds
 * it and runs what its start queued, and the tests then read the calls the fakes have noted.
 * Stored settings and the keychain secret must be in place before makeModel(), because the model
 * reads them as it starts. Held work moves on only through runBackground(), advance() and
 * HeldSender::answerFirst(). The fakes belong to the fixture and must outlive the model, so the
 * destructor drops the model first.
 */
#pragma once
// A model driven by hand: one manual executor is the main thread's timers and the upload queue's
// executor; background work runs when the test says so; sends wait for the test's answer; capture
// goes to a fake service with the real encoders; the keychain lives in memory.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FakeCaptureService.h"
#include "ManualExecutor.h"
#include "TemporaryFolder.h"
#include "app/AppModel.h"
#include "platform/secret/Keychain.h"

namespace corvandel::testing {

// The lock covers read() and write() only. Tests set and read the secret field directly, so they
// must do so while no other thread uses the store.
class MemorySecretStore final : public SecretStore {
public:
    std::string read() override
    {
        std::lock_guard lock(mutex);
        return secret;
    }
    void write(const std::string& value) override
    {
        std::lock_guard lock(mutex);
        secret = value;
        // Counts each write, also one that stores the same value again.
        writes += 1;
    }
    std::string unavailableReason() const override { return {}; }

    std::mutex mutex;
    std::string secret;
    int writes = 0;
};

// Holds each send until the test answers it; remembers the address and token of every send.
class HeldSender {
public:
    struct Call {
        UploadJob job;
        std::string baseUrl;
        std::string token;
        UploadQueueHooks::Done done;
    };

    // The lambda keeps a pointer to this object, so the sender must outlive the queue that holds
    // the hook. The entry in open_ takes the completion callback, while the one in all_ has an
    // empty one and serves as a lasting record.
    UploadQueueHooks::Send hook()
    {
        return [this](const CorvandelClient& client, const UploadJob& job, const UploadBody&,
                   UploadQueueHooks::Done done) {
            std::lock_guard lock(mutex_);
            open_.push_back({job, client.baseUrl(), client.token(), std::move(done)});
            all_.push_back({job, client.baseUrl(), client.token(), {}});
        };
    }

    std::vector<Call> all() const
    {
        std::lock_guard lock(mutex_);
        return all_;
    }
    std::vector<std::string> labels() const
    {
        std::vector<std::string> result;
        // all() returns a copy, so the lock is already released while the labels are built.
        for (const auto& call : all())
            result.push_back(call.job.label());
        return result;
    }
    int openCount() const
    {
        std::lock_guard lock(mutex_);
        return int(open_.size());
    }
    // Answers the oldest open send; without an argument it reports no failure. Throws when nothing
    // is open, so a test that expected a send fails at that point.
    void answerFirst(std::optional<UploadFailure> outcome = std::nullopt)
    {
        UploadQueueHooks::Done done;
        {
            std::lock_guard lock(mutex_);
            if (open_.empty())
                throw std::runtime_error("no open send");
            done = std::move(open_.front().done);
            open_.pop_front();
        }
        // Called after the lock is released: the callback may lead to the next send, which enters
        // the hook and would deadlock on the same non-recursive mutex.
        done(std::move(outcome));
    }

private:
    mutable std::mutex mutex_;
    std::deque<Call> open_;
    std::vector<Call> all_;
};

// A capture service whose streams can refuse to start and count their stops.
class ModelCaptureService final : public CaptureService {
public:
    class Stream final : public CaptureStream {
    public:
        explicit Stream(ModelCaptureService& owner)
            : owner_(owner)
        { }
        // The executor is ignored. The handler is kept in a public field, and a test calls it on
        // its own thread to deliver a frame.
        void addScreenOutput(ScreenHandler handler, Executor&) override { screen = std::move(handler); }
        void addAudioOutput(StreamOutputType, AudioHandler, Executor&) override { }
        void startCapture() override
        {
            // The throw comes before the count, so starts holds successful starts only, while made
            // also includes streams that then refused to start.
            if (!owner_.startFailure.empty())
                throw CaptureError("test", 3, owner_.startFailure);
            owner_.starts += 1;
        }
        void stopCapture() override { owner_.stops += 1; }
        void updateContentFilter(ContentFilter) override { }
        ScreenHandler screen;

    private:
        ModelCaptureService& owner_;
    };

    ShareableContent shareableContent(bool) override
    {
        if (!queryFailure.empty())
            throw CaptureError("test", 1, queryFailure);
        // Only displays are offered; the second member stays empty.
        return {displays, {}};
    }
    std::unique_ptr<CaptureStream> makeStream(
        ContentFilter, StreamConfiguration, CaptureStream::StopHandler onStop) override
    {
        made += 1;
        stopHandlers.push_back(std::move(onStop));
        auto stream = std::make_unique<Stream>(*this);
        // The caller owns the stream and this list keeps a plain pointer, valid only as long as
        // the recorder keeps its stream. Entries here and in stopHandlers share the same index.
        streams.push_back(stream.get());
        return stream;
    }
    std::string unavailableReason() const override { return unavailable; }

    std::vector<Display> displays;
    std::string startFailure;
    std::string queryFailure;
    std::string unavailable;
    std::vector<CaptureStream::StopHandler> stopHandlers;  // of every stream made, in order
    std::vector<Stream*> streams;                          // owned by their recorders
    int made = 0;
    int starts = 0;
    int stops = 0;
};

// Notes what the model asks of the desktop instead of doing it, so no browser opens and nothing
// quits. ownWindows is the one field that a test fills for the model to read.
class RecordingDesktop final : public DesktopServices {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    void copyToClipboard(const std::string& text) override { copied.push_back(text); }
    void showSettings() override { settingsShown += 1; }
    std::vector<std::uint32_t> ownWindowIds() override { return ownWindows; }
    void terminate() override { terminations += 1; }

    std::vector<std::string> opened;
    std::vector<std::string> copied;
    int settingsShown = 0;
    std::vector<std::uint32_t> ownWindows;
    int terminations = 0;
};

// Keeps repeated calls and their order, so a test can compare the whole sequence, device included.
class RecordingBubble final : public CameraBubbleControl {
public:
    void setVisible(bool visible, std::optional<std::string> deviceId) override
    {
        calls.emplace_back(visible, std::move(deviceId));
    }
    std::vector<std::pair<bool, std::optional<std::string>>> calls;
};

// Answers before the pick call returns, with whatever the test has set; an unset field answers
// with nothing picked.
class ScriptedPickers final : public Pickers {
public:
    void pickWindow(WindowDone done) override { done(window); }
    void pickArea(std::vector<Display>, AreaDone done) override { done(area); }
    std::optional<CaptureWindow> window;
    std::optional<std::pair<Display, PointRect>> area;
};

// The frame is in pixels and the scale is pixels per point: 3024 pixels at scale 2 are 1512
// points.
inline Display testDisplay(std::uint32_t id, PixelRect frame, double scale, bool primary = false)
{
    Display display;
    display.id = id;
    display.name = "DP-" + std::to_string(id);
    display.frame = frame;
    display.scale = scale;
    display.primary = primary;
    return display;
}

class ModelTest : public ::testing::Test {
protected:
    ModelTest()
    {
        // The store is shared by the whole process, so it is set before a model can read it and
        // taken out again in the destructor.
        Keychain::setStore(keychain_);
        service_->displays = {testDisplay(1, {0, 0, 640, 360}, 1.0, true)};
    }
    ~ModelTest() override
    {
        model_.reset();
        // Tasks and timers left behind hold the executor itself; run them out (they do nothing
        // now) so that nothing is kept alive in a cycle.
        clock_->advance(std::chrono::minutes(10));
        Keychain::setStore(nullptr);
    }

    std::filesystem::path settingsFile() const { return folder_.path() / "config" / "defaults.json"; }

    void writeSettings(const nlohmann::json& values)
    {
        std::filesystem::create_directories(settingsFile().parent_path());
        std::ofstream(settingsFile()) << values.dump();
    }
    nlohmann::json storedSettings() const
    {
        // A missing file reads as an empty object, so tests can ask for keys without checking
        // first. Malformed text throws from parse.
        std::ifstream in(settingsFile());
        if (!in)
            return nlohmann::json::object();
        return nlohmann::json::parse(in);
    }

    AppModel::Dependencies dependencies()
    {
        AppModel::Dependencies d;
        d.settingsFile = settingsFile();
        d.spool = folder_.path() / "spool";
        d.refreshAtStart = false;
        d.queueHooks.executor = clock_;
        d.queueHooks.send = sender_.hook();
        // Reports 2^40 bytes free, so the real disk of the test machine has no influence.
        d.queueHooks.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(1ull << 40); };
        d.mainExecutor = clock_;
        d.background = [this](std::function<void()> work) {
            // The flag is read at each call, so a test can begin to hold work after the model is
            // made. Otherwise the work runs inline, before the call returns.
            if (holdBackground_)
                background_.push_back(std::move(work));
            else
                work();
        };
        d.captureService = service_;
        d.makeRecorder = [this](ScreenRecorder::Options options, ScreenRecorder::SegmentHandler onSegment) {
            recorderOptions_.push_back(options);
            ScreenRecorder::Environment environment;
            environment.service = service_;
            environment.captureQueue = clock_.get();
            // The capture clock stands still at 1,000,000/1000, which is 1000 seconds.
            environment.clock = [] { return MediaTime::make(1'000'000, 1000); };
            return std::make_shared<ScreenRecorder>(std::move(options), std::move(onSegment), environment);
        };
        d.listMicrophones = [this] { return microphones_; };
        d.listCameras = [] { return std::vector<CameraDevice>{}; };
        d.deviceName = [] { return std::string("Test Machine"); };
        d.wallClock = [] { return std::chrono::system_clock::from_time_t(1'800'000'000); };
        d.bundledServerURL = "http://127.0.0.1:9";
        return d;
    }

    AppModel& makeModel() { return makeModel(dependencies()); }
    // A second call replaces the model, and references from the first call then dangle. The
    // desktop, bubble and pickers are attached after construction but before the queued start
    // tasks run.
    AppModel& makeModel(AppModel::Dependencies d)
    {
        model_ = std::make_unique<AppModel>(std::move(d));
        model_->setDesktop(&desktop_);
        model_->setCameraBubble(&bubble_);
        model_->setPickers(&pickers_);
        clock_->runReady();
        return *model_;
    }

    // A signed-in model with countdown off, H.264 and no sound.
    AppModel& signedInModel()
    {
        // Token and label go in together, since a start deletes a token that has no label.
        keychain_->secret = "token-1";
        writeSettings({{"accountEmail", "me@example.com"}, {"countdown", false}, {"codec", "h264"}, {"mic", false},
            {"sound", false}});
        return makeModel();
    }

    // Each piece is taken off the deque before it runs, and the loop also picks up work added
    // meanwhile. The executor is run last, so results posted to the main thread arrive too.
    void runBackground()
    {
        while (!background_.empty()) {
            auto work = std::move(background_.front());
            background_.pop_front();
            work();
        }
        clock_->runReady();
    }

    void advance(double seconds)
    {
        clock_->advance(std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(seconds)));
    }

    // Records with the current settings until the phase is recording.
    void startRecording(AppModel& model)
    {
        // Relies on the countdown being off, as signedInModel() stores it. A failed ASSERT leaves
        // this helper only; the calling test goes on.
        model.choose(CaptureMode::screen);
        runBackground();
        clock_->runReady();
        ASSERT_EQ(model.phase(), AppModel::Phase::recording());
    }

    // Labels come in the order of sending, and a job sent twice is listed twice.
    std::vector<std::string> jobsOf(const std::string& recordingId) const
    {
        std::vector<std::string> labels;
        for (const auto& call : sender_.all())
            if (call.job.recordingId() == recordingId)
                labels.push_back(call.job.label());
        return labels;
    }

    TemporaryFolder folder_;
    std::shared_ptr<MemorySecretStore> keychain_ = std::make_shared<MemorySecretStore>();
    std::shared_ptr<ManualExecutor> clock_ = std::make_shared<ManualExecutor>();
    std::shared_ptr<ModelCaptureService> service_ = std::make_shared<ModelCaptureService>();
    HeldSender sender_;
    RecordingDesktop desktop_;
    RecordingBubble bubble_;
    ScriptedPickers pickers_;
    std::vector<AudioDevice> microphones_;
    std::vector<ScreenRecorder::Options> recorderOptions_;
    bool holdBackground_ = false;
    std::deque<std::function<void()>> background_;
    // Declared last, so it would be destroyed first even without the reset in the destructor.
    std::unique_ptr<AppModel> model_;
};

}  // namespace corvandel::testing
