// Real takes through the model only: Xvfb, PulseAudio with a tone in the null sink, the real
// encoders and upload queue, and the local service; the service's assembled recordings are read
// back with ffprobe.

#include <QCoreApplication>
#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Desktop.h"
#include "HttpFetch.h"
#include "MediaProbe.h"
#include "Process.h"
#include "SoundSources.h"
#include "app/AppModel.h"
#include "app/model/SettingsStore.h"
#include "platform/secret/Keychain.h"
#include "service/LocalService.h"

namespace corvandel {
namespace {

using Phase = AppModel::Phase;

// Keeps the sign-in token in memory, so the tests leave the user's real keychain alone. The lock
// allows reads and writes from different threads.
class MemorySecretStore final : public SecretStore {
public:
    std::string read() override
    {
        std::lock_guard lock(mutex_);
        return secret_;
    }
    void write(const std::string& value) override
    {
        std::lock_guard lock(mutex_);
        secret_ = value;
    }
    std::string unavailableReason() const override { return {}; }

private:
    std::mutex mutex_;
    std::string secret_;
};

// Notes what the model asks of the desktop instead of doing it: the tests take the sign-in address
// from `opened` and the share link from `copied`, and terminate() only counts, so the test process
// lives on.
class Desktop final : public DesktopServices {
public:
    void openURL(const std::string& url) override { opened.push_back(url); }
    void copyToClipboard(const std::string& text) override { copied.push_back(text); }
    void showSettings() override { }
    std::vector<std::uint32_t> ownWindowIds() override { return {}; }
    void terminate() override { terminations += 1; }

    std::vector<std::string> opened;
    std::vector<std::string> copied;
    int terminations = 0;
};

// The connect page approved the way a person does in the browser; returns the callback address.
std::string approveInBrowser(const std::string& connectUrl, const LocalService& service)
{
    // Fetches the page as a browser would and sends its form back. The hidden fields must return
    // unchanged, since they belong to the sign-in the model began; the person's details and the
    // approval secret are added to them.
    auto page = testing::httpFetch("GET", connectUrl);
    EXPECT_EQ(page.status, 200);
    const std::string action = testing::htmlAttribute(page.body, "/connect/approve\"", "action");
    std::map<std::string, std::string> fields;
    for (const char* name : {"challenge", "state", "device", "app"})
        fields[name] = testing::htmlAttribute(page.body, std::string("name=\"") + name + "\"", "value");
    fields["email"] = "ada@example.com";
    fields["name"] = "Ada";
    fields["secret"] = service.approvalSecret();
    // The form's action is used as a path, so the service's own origin goes in front of it.
    auto answer = testing::httpFetch("POST", "http://127.0.0.1:" + std::to_string(service.port()) + action,
        {{"content-type", "application/x-www-form-urlencoded"}}, testing::formEncode(fields));
    return testing::callbackAddress(answer);
}

// Gives a test its own screen, service, settings file and secret store, all under one temporary
// folder. SetUp makes no model: a test may first change the settings file and then calls
// makeModel(), which reads whatever is there.
class ModelTakesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // QCoreApplication keeps references to argc and argv, so they are static. The application
        // is created once and not deleted, because the model's events are delivered through it in
        // all the tests.
        static int argc = 1;
        static char name[] = "integration_model";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void SetUp() override
    {
        screen_ = std::make_unique<testing::XvfbScreen>(960, 540);
        // The environment is process-wide and is set before a model exists, so that the capture
        // opens this test's screen and not the previous one's.
        setenv("DISPLAY", screen_->display().c_str(), 1);
        setenv("CORVANDEL_SCALE", "1", 1);
        Keychain::setStore(keychain_);

        LocalService::Options options;
        options.dataDir = folder_.path() / "service";
        // Keeps the log of requests that received() returns; several tests wait for a request in
        // it or count its entries.
        options.keepReceived = true;
        service_ = std::make_unique<LocalService>(options);
        service_->start();
        // The account exists from the start, but its token reaches the secret store only through
        // makeModel(true) or a test that writes it.
        token_ = service_->createAccount("ada@example.com", "Ada");

        std::filesystem::create_directories(settingsFile().parent_path());
        // The service is already running, so its address can be written. The stream is a temporary
        // that closes at the end of the statement; the file is complete before a model reads it.
        std::ofstream(settingsFile()) << nlohmann::json(
            {{"serverURL", service_->baseUrl()}, {"countdown", false}, {"codec", "h264"}, {"mic", false},
                {"sound", true}, {"size", "native"},
                {"sizePolicy", 2}}).dump();
    }

    void TearDown() override
    {
        // The model goes first, while the service, the screen and the secret store it works with
        // still exist. Only then is the process-wide store taken away.
        model_.reset();
        Keychain::setStore(nullptr);
    }

    std::filesystem::path settingsFile() const { return folder_.path() / "config" / "defaults.json"; }

    // A signed-in start needs both the token in the secret store and the account's address in the
    // settings. With `false` neither is touched, which also leaves an unreadable settings file as
    // the test wrote it.
    AppModel& makeModel(bool signedIn = true)
    {
        if (signedIn) {
            keychain_->write(token_);
            std::ifstream in(settingsFile());
            auto values = nlohmann::json::parse(in);
            values["accountEmail"] = "ada@example.com";
            std::ofstream(settingsFile()) << values.dump();
        }
        AppModel::Dependencies dependencies;
        dependencies.settingsFile = settingsFile();
        // The same folder for each model of a test, so a second model finds the uploads the first
        // one left.
        dependencies.spool = folder_.path() / "spool";
        // No cameras, whatever the machine has, so that the takes do not depend on it.
        dependencies.listCameras = [] { return std::vector<CameraDevice>{}; };
        // The assignment builds the new model before it destroys an old one. A test that wants a
        // second model resets model_ first, so that two do not work on one spool at the same time.
        model_ = std::make_unique<AppModel>(dependencies);
        model_->setDesktop(&desktop_);
        return *model_;
    }

    // Runs the event loop until `done` holds or the time is up, and returns whether it held. The
    // model's progress arrives as events, so a plain sleep would hold it back. `done` is asked
    // before the clock, so a condition met during the last pass still counts.
    static bool pumpUntil(const std::function<bool()>& done, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            // processEvents returns at once when nothing is pending; this pause keeps the loop
            // from using a whole processor that the encoders need.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static void pumpFor(double seconds)
    {
        // The condition never holds, so the time always runs out; the result says nothing and is
        // dropped.
        pumpUntil([] { return false; }, seconds);
    }
    static double secondsBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
    {
        return std::chrono::duration<double>(to - from).count();
    }

    // Records with the model's settings; returns the take's id.
    std::string record(AppModel& model)
    {
        // The settings switch the countdown off, so choosing the screen leads to recording without
        // further input. On failure the notice is printed and the id may be empty, which is why
        // callers check it.
        model.choose(CaptureMode::screen);
        EXPECT_TRUE(pumpUntil([&] { return model.phase() == Phase::recording(); }, 60))
            << model.message().value_or("no notice");
        return model.take() ? model.take()->id : std::string();
    }

    // Stops the take and waits until its uploads are done; `doneAt_` is when the done card came.
    void stopAndFollow(AppModel& model)
    {
        // The model's record() stops a take that is running.
        model.record();
        ASSERT_TRUE(pumpUntil([&] { return model.phase() == Phase::done(); }, 60));
        // Taken between the two waits: the time spent on uploads afterwards must not loosen the
        // upper bounds that the tests derive from doneAt_.
        doneAt_ = std::chrono::steady_clock::now();
        ASSERT_TRUE(pumpUntil([&] { return model.take() && model.take()->pending == 0; }, 120));
    }

    std::string assembled(const std::string& id)
    {
        const std::string path = folder_.file(id + ".mp4");
        // The temporary stream closes with the statement, so the file is complete when ffprobe
        // opens the returned path.
        std::ofstream(path, std::ios::binary) << service_->assembledRecording(id);
        return path;
    }

    // Declared first and so destroyed last: the service's data, the spool and the settings lie in
    // this folder.
    testing::TemporaryFolder folder_;
    std::unique_ptr<testing::XvfbScreen> screen_;
    std::shared_ptr<MemorySecretStore> keychain_ = std::make_shared<MemorySecretStore>();
    std::unique_ptr<LocalService> service_;
    std::string token_;
    Desktop desktop_;
    std::unique_ptr<AppModel> model_;
    std::chrono::steady_clock::time_point doneAt_;
};

TEST_F(ModelTakesTest, SignInThenATakeWithSoundEndsFinishedOnTheService)
{
    AppModel& model = makeModel(false);
    EXPECT_FALSE(model.configured());
    model.signInWithBrowser();
    // Exactly one page must be open before its address is used; ASSERT stops the test here instead
    // of indexing an empty vector.
    ASSERT_EQ(desktop_.opened.size(), 1u);
    const std::string callback = approveInBrowser(desktop_.opened[0], *service_);
    // Hands over the callback address as the desktop does when the browser opens it. The exchange
    // of the code goes on in the background, hence the wait for an account that is both idle and
    // configured.
    model.handleOpen(callback);
    ASSERT_TRUE(pumpUntil([&] { return !model.accountBusy() && model.configured(); }, 60))
        << model.accountError().value_or("");
    EXPECT_EQ(model.accountEmail(), "ada@example.com");
    EXPECT_FALSE(keychain_->read().empty());
    model.checkServer();
    ASSERT_TRUE(pumpUntil([&] { return model.serverCheck().has_value(); }, 60));
    EXPECT_EQ(model.serverCheck(), "Connected to 127.0.0.1.");

    testing::SinkTone tone(folder_.path(), 440, 30);
    // Gives the tone a second to reach the null sink before the take begins.
    pumpFor(1.0);
    // Read before the take starts, so `passed` includes the start-up and is a true upper bound for
    // the length of the recording.
    const auto began = std::chrono::steady_clock::now();
    const std::string id = record(model);
    ASSERT_FALSE(id.empty());
    // Twelve seconds as the take counts them, however slowly a loaded machine gets there. A still
    // screen sends two frames a second and x264's look-ahead holds about a dozen; the first segment
    // still leaves the encoder while the take goes on.
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() >= 12.0; }, 120));
    EXPECT_GE(model.take()->segments, 1);
    stopAndFollow(model);
    const double recorded = model.take()->durationSeconds;
    const double passed = secondsBetween(began, doneAt_);
    EXPECT_GE(model.take()->segments, 3);
    EXPECT_GE(recorded, 12.0);

    const auto stored = service_->recording(id);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->finished);
    EXPECT_EQ(stored->segmentCount, model.take()->segments);
    EXPECT_EQ(stored->title, model.take()->title);
    EXPECT_EQ(stored->width, 960);
    EXPECT_EQ(stored->height, 540);
    EXPECT_EQ(stored->fps, 30);
    // In the codec string, 64 is the hexadecimal profile number 100, H.264 High, and mp4a.40.2 is
    // AAC-LC. The suffix with its comma is 10 characters long, which proves that sound is listed
    // after the picture.
    EXPECT_EQ(stored->codecs.substr(0, 7), "avc1.64") << stored->codecs;
    EXPECT_EQ(stored->codecs.substr(stored->codecs.size() - 10), ",mp4a.40.2") << stored->codecs;

    const std::string path = assembled(id);
    const auto streams = testing::streams(path);
    EXPECT_NE(std::find(streams.begin(), streams.end(), "h264,video"), streams.end());
    EXPECT_NE(std::find(streams.begin(), streams.end(), "aac,audio"), streams.end());
    const auto times = testing::videoPacketTimes(path);
    ASSERT_FALSE(times.empty());
    // Smallest and largest time rather than front and back, so the order of the packets does not
    // matter. The span ends where the last packet starts and leaves out its length, hence the
    // small tolerance below.
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    // The recording holds all the take counted, and no more time than passed until it was done.
    EXPECT_GE(*last - *first, recorded - 0.05);
    EXPECT_LE(*last - *first, passed);
    const auto sound = testing::decodedSound(path);
    EXPECT_NEAR(sound.size() / 48'000.0, *last - *first, 1.0) << "the sound lasts as long as the picture";
    // Only the middle half is judged, away from the start and end of the take: of 12 s or 576000
    // samples, those from 144000 up to 432000.
    const std::vector<float> middle(
        sound.begin() + std::ptrdiff_t(sound.size() / 4), sound.begin() + std::ptrdiff_t(sound.size() * 3 / 4));
    EXPECT_GT(testing::medianToneStrength(middle, 440), 0.01);
    // 700 Hz is the control: noise would raise both frequencies, while the tone must stand out at
    // 440 Hz by more than a factor of five.
    EXPECT_LT(testing::medianToneStrength(middle, 700), testing::medianToneStrength(middle, 440) / 5);

    model.copyLink();
    ASSERT_EQ(desktop_.copied.size(), 1u);
    // The copied link must open without signing in, as it would for someone who receives it.
    EXPECT_EQ(testing::httpFetch("GET", desktop_.copied[0]).status, 200);
}

// A fresh home records H.264 (a browser without a hardware decoder cannot play HEVC), and a real
// browser plays the share page's video of the take to its end.
TEST_F(ModelTakesTest, AFreshHomeRecordsWhatABrowserPlaysToItsEnd)
{
    {
        std::ifstream in(settingsFile());
        auto values = nlohmann::json::parse(in);
        // Without this entry the model's own default decides. It has to go before makeModel(),
        // which reads the file.
        values.erase("codec");
        std::ofstream(settingsFile()) << values.dump();
    }
    AppModel& model = makeModel();
    EXPECT_EQ(model.codec(), VideoCodec::h264);
    testing::SinkTone tone(folder_.path(), 440, 20);
    const std::string id = record(model);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() >= 9.0; }, 120));
    stopAndFollow(model);
    ASSERT_TRUE(service_->recording(id)->finished);
    // What the take recorded, as the service assembles it.
    const double length = testing::mediaDuration(assembled(id));
    EXPECT_GE(length, model.take()->durationSeconds);

    // The share page names its video; a page of the test's own plays it and reports the end (or
    // the browser's error) to the service, whose log the test reads.
    const auto share = testing::httpFetch("GET", service_->baseUrl() + "/r/" + id);
    ASSERT_EQ(share.status, 200);
    const std::string video = testing::htmlAttribute(share.body, "<video", "src");
    ASSERT_FALSE(video.empty());
    const std::string origin = "http://127.0.0.1:" + std::to_string(service_->port());
    const std::string page = folder_.file("play.html");
    // The page is opened from a file and so has another origin than the service. It reports by
    // loading an image, because such a request is sent across origins without permission from the
    // service. The video is muted, which lets it start without a click.
    std::ofstream(page) << "<!doctype html><video id=v muted autoplay playsinline src=\"" << origin << video
                        << "\"></video><script>\n"
                           "const v = document.getElementById('v');\n"
                           "const report = (what) => { new Image().src = '"
                        << origin
                        << "/played?' + what; };\n"
                           "v.addEventListener('ended', () => report('ended=1&at=' + v.currentTime + '&duration=' "
                           "+ v.duration));\n"
                           "v.addEventListener('error', () => report('error=' + (v.error ? v.error.code + ' ' + "
                           "v.error.message : '?')));\n"
                           "v.play().catch((e) => report('error=' + encodeURIComponent(e.message)));\n"
                           "</script>\n";
    const std::string profile = folder_.file("browser");
    // The profile lies in the test's folder, so the browser starts without the user's settings or
    // cache.
    testing::BackgroundProcess browser({"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--mute-audio", "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile, "file://" + page});
    std::optional<LocalService::Request> played;
    // Either report ends the wait, so a playback error shows at once and not after 60 s. The
    // result is dropped because the assertion on `played` covers the timeout.
    pumpUntil(
        [&] {
            for (const auto& request : service_->received())
                if (request.path == "/played")
                    played = request;
            return played.has_value();
        },
        60);
    ASSERT_TRUE(played) << "the browser reported nothing";
    EXPECT_EQ(played->query["error"], "") << played->query["error"];
    EXPECT_EQ(played->query["ended"], "1");
    // Two checks: the browser reached the end it knew of, and that end is the length of the whole
    // file. A video cut short could pass the first alone.
    EXPECT_NEAR(std::stod(played->query["at"]), std::stod(played->query["duration"]), 0.1);
    EXPECT_NEAR(std::stod(played->query["at"]), length, 0.1) << "the whole recording plays";
}

// A settings file that could not be read took the account label with it: the sign-in stays with
// the label "—", and the next connection check asks the service whose account it is.
TEST_F(ModelTakesTest, ALabelLostWithTheSettingsFileComesBackWithAConnectionCheck)
{
    keychain_->write(token_);
    // The JSON breaks off inside a string. makeModel(true) would parse it and throw, so the token
    // is written by hand and the model made with `false`.
    std::ofstream(settingsFile()) << R"({"accountEmail": "ada@exam)";
    AppModel& model = makeModel(false);
    EXPECT_EQ(model.key(), token_);
    EXPECT_EQ(model.accountEmail(), "—");
    model.setServerURL(service_->baseUrl());  // the address went with the file too

    model.checkServer();
    ASSERT_TRUE(pumpUntil([&] { return model.serverCheck().has_value(); }, 60));
    EXPECT_EQ(model.serverCheck(), "Connected to 127.0.0.1.");
    EXPECT_EQ(model.accountEmail(), "ada@example.com");
    // The label has to be back in the settings too, not only in the model, or the next start would
    // lose it again.
    EXPECT_EQ(model.settings().text("accountEmail"), "ada@example.com");
    EXPECT_EQ(keychain_->read(), token_);
}

TEST_F(ModelTakesTest, TheCodeIsRedeemedWhereTheSignInBegan)
{
    AppModel& model = makeModel(false);
    model.signInWithBrowser();
    ASSERT_EQ(desktop_.opened.size(), 1u);
    const std::string callback = approveInBrowser(desktop_.opened[0], *service_);

    // The address changes before the browser calls back: the code and the verifier still go only
    // to the service that issued the code, and its token is not kept for the other address.
    LocalService elsewhere({.dataDir = folder_.path() / "elsewhere", .keepReceived = true});
    elsewhere.start();
    model.setServerURL(elsewhere.baseUrl());
    // Drops the requests for the page and its approval, so the single request expected below can
    // only be the exchange of the code.
    service_->clearReceived();
    model.handleOpen(callback);
    ASSERT_TRUE(pumpUntil([&] { return !model.accountBusy() && model.accountError(); }, 60));
    EXPECT_EQ(model.accountError(), "The server address changed during the sign-in. Choose Sign In again.");
    EXPECT_EQ(model.key(), "");
    EXPECT_TRUE(elsewhere.received().empty());
    const auto exchanges = service_->received();
    // The exchange itself succeeds with status 200; that the key is still empty shows that the
    // model threw the token away, not that the service refused it.
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(exchanges[0].path, "/api/auth/device/token");
    EXPECT_EQ(exchanges[0].status, 200);
}

// The test sound server has speakers and no microphone, as many computers do: the take records
// without one and says so. A take that cannot start (here: no sound server to record from) leaves
// no recording at the service.
TEST_F(ModelTakesTest, WithoutAMicrophoneATakeRecordsAndOneThatCannotStartLeavesNoRecording)
{
    AppModel& model = makeModel();
    model.setMicrophoneOn(true);
    // An id that no source has, so the microphone is switched on but cannot be found even on a
    // machine that has one.
    model.setMicrophoneID("corvandel-no-such-source");
    const std::string id = record(model);
    ASSERT_NE(id, "");
    EXPECT_EQ(model.message(), "No microphone is connected — this take records without one.");
    EXPECT_TRUE(model.take()->withoutMicrophone);
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() > 1; }, 60));
    stopAndFollow(model);
    const auto recording = service_->recording(id);
    ASSERT_TRUE(recording);
    EXPECT_TRUE(recording->finished);
    EXPECT_NE(recording->codecs.find("mp4a"), std::string::npos) << "the computer's sound is recorded";

    // Copied into a string, because setenv may invalidate the pointer from getenv. An empty copy
    // stands for a variable that was not set, and is restored by unsetting it.
    const std::string sounds = std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : "";
    // Points at a socket that does not exist, so the connection to the sound server fails.
    setenv("PULSE_SERVER", ("unix:" + folder_.file("no-sound-server")).c_str(), 1);
    model.choose(CaptureMode::screen);
    const bool failed = pumpUntil(
        [&] {
            // Both parts are needed: the phase alone may still be ready just after the request,
            // and the message alone may be a notice from the take before.
            return model.phase() == Phase::ready() && model.message() && model.message()->rfind("Could not", 0) == 0;
        },
        60);
    // Restored before the assertion, so that a failure here does not leave the later tests without
    // a sound server.
    sounds.empty() ? unsetenv("PULSE_SERVER") : setenv("PULSE_SERVER", sounds.c_str(), 1);
    ASSERT_TRUE(failed) << model.message().value_or("no notice");
    EXPECT_FALSE(model.take());
    // Waits for the queue, so that requests for the failed take have been dealt with before the
    // service's recordings are listed.
    ASSERT_TRUE(model.queue().waitDrained(std::chrono::seconds(60)));
    EXPECT_EQ(service_->recordingIds(), std::vector<std::string>{id}) << "only the real take";
}

TEST_F(ModelTakesTest, PausedTimeIsNotRecorded)
{
    AppModel& model = makeModel();
    const auto began = std::chrono::steady_clock::now();
    const std::string id = record(model);
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() >= 2.0; }, 60));
    model.togglePause();
    const auto pausedAt = std::chrono::steady_clock::now();
    pumpFor(3.0);
    model.togglePause();
    const double paused = secondsBetween(pausedAt, std::chrono::steady_clock::now());
    // Read after the pause ended; waiting for two more seconds on the take's own clock proves that
    // it runs again, and makes at least 4 s in total.
    const double beforeResuming = model.elapsed();
    ASSERT_TRUE(pumpUntil([&] { return model.elapsed() >= beforeResuming + 2.0; }, 60));
    stopAndFollow(model);
    const double recorded = model.take()->durationSeconds;
    const auto times = testing::videoPacketTimes(assembled(id));
    ASSERT_FALSE(times.empty());
    const auto [first, last] = std::minmax_element(times.begin(), times.end());
    EXPECT_GE(recorded, 4.0);
    EXPECT_GE(*last - *first, recorded - 0.05) << "the time after the pause is recorded";
    // All the time that passed, less the pause: a second's room for the capture thread, which
    // starts and ends the pause a little after the model asks.
    EXPECT_LE(*last - *first, secondsBetween(began, doneAt_) - paused + 1.0)
        << "the " << paused << " s paused are not in the recording";
    // The pause lasted 3 s, so if the times after it were not moved up, the gap would exceed this
    // limit.
    EXPECT_LT(testing::largestGap(times), 2.0) << "the pause leaves no gap";
}

TEST_F(ModelTakesTest, DiscardWhileRecordingDeletesOnTheService)
{
    AppModel& model = makeModel();
    const std::string id = record(model);
    pumpFor(5.0);
    bool ended = false;
    // The model is ready for another take as soon as discard() returns; the callback reports later
    // that the old one has ended, so the two are checked apart.
    ASSERT_TRUE(model.discard([&] { ended = true; }));
    EXPECT_EQ(model.phase(), Phase::ready());
    ASSERT_TRUE(pumpUntil([&] { return ended; }, 60));
    // Looks in the service's log for the DELETE with this take's id. Waiting for the request first
    // matters: a recording that is absent could otherwise mean that it was never created.
    ASSERT_TRUE(pumpUntil(
        [&] {
            for (const auto& request : service_->received())
                if (request.method == "DELETE" && request.path.find(id) != std::string::npos)
                    return true;
            return false;
        },
        60));
    EXPECT_FALSE(service_->recording(id));
}

TEST_F(ModelTakesTest, QuitWithUploadsWaitingSendsThemOnTheNextStart)
{
    AppModel& model = makeModel();
    // Answers the API with 503, so no upload can finish and there is work left when the model
    // quits. The take still gets its id, since the model does not wait for the service to start
    // recording.
    service_->script("*", "api/.*", LocalService::Answer{503, "{}"}, -1);
    const std::string id = record(model);
    pumpFor(5.0);
    // Not stopAndFollow(), which waits for zero pending uploads and would run into its time limit
    // here.
    model.record();
    ASSERT_TRUE(pumpUntil([&] { return model.phase() == Phase::done(); }, 60));
    ASSERT_TRUE(pumpUntil([&] { return model.upload().pendingJobs > 0; }, 60));
    model.requestQuit();
    // With uploads waiting, a request to quit must ask first; quitNow() is the answer that leaves
    // them for the next start.
    ASSERT_TRUE(model.quitPrompt());
    EXPECT_EQ(model.quitPrompt()->kind, AppModel::QuitPrompt::Kind::uploads);
    model.quitNow();
    ASSERT_TRUE(pumpUntil([&] { return desktop_.terminations == 1; }, 60));
    // What the delegate's deferred termination does before the process ends.
    model.queue().persistAllAndWait();
    // Ends the first model before the next one opens the same spool. Nothing has reached the
    // service, so the recording found later can come only from the stored jobs.
    model_.reset();
    EXPECT_FALSE(service_->recording(id));

    // The service answers normally again before the next model starts to send.
    service_->clearScripts();
    // The new model gets the same spool, settings and token. No take is touched and no upload is
    // asked for: starting must be enough to send the rest.
    AppModel& next = makeModel();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto stored = service_->recording(id);
            // The recording may appear before its last segment has arrived, so the wait is for the
            // finished mark and not only for the entry.
            return stored && stored->finished;
        },
        60));
    (void)next;
    EXPECT_GE(service_->recording(id)->segmentCount, 1);
}

}  // namespace
}  // namespace corvandel
