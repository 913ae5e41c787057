// A take through the model: choosing, the countdown, beginning, pause, stop and the follow-up,
// quitting, discarding, restarting and the done card's actions, and the mends of their faults.

#include "ModelFixture.h"
#include "app/model/RunningTake.h"
#include "core/Log.h"
#include "core/media/SampleBuffers.h"

#include <algorithm>
#include <thread>

namespace corvandel::testing {
namespace {

using Phase = AppModel::Phase;

TEST_F(ModelTest, CountdownThreeTwoOneThenBegin)
{
    AppModel& model = signedInModel();
    model.setCountdownOn(true);
    model.choose(CaptureMode::screen);
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::countdown(3));
    EXPECT_EQ(model.property("phaseName").toString().toStdString(), "countdown");
    EXPECT_EQ(model.property("countdownSeconds").toInt(), 3);
    advance(0.999);
    EXPECT_EQ(model.phase(), Phase::countdown(3));
    advance(0.001);
    EXPECT_EQ(model.phase(), Phase::countdown(2));
    advance(1.0);
    EXPECT_EQ(model.phase(), Phase::countdown(1));
    EXPECT_EQ(service_->made, 0);
    advance(1.0);
    EXPECT_EQ(model.phase(), Phase::recording());
    ASSERT_TRUE(model.take());
    EXPECT_EQ(
        model.take()->title, "Recording " + [] {
            std::time_t at = 1'800'000'000;
            std::tm parts{};
            localtime_r(&at, &parts);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts);
            return std::string(text);
        }());

    // The create job leads, with the encoded size, the codecs text and the frame rate.
    const auto calls = sender_.all();
    ASSERT_FALSE(calls.empty());
    const auto* create = calls.front().job.as<UploadJob::Create>();
    ASSERT_TRUE(create);
    EXPECT_EQ(create->recordingId, model.take()->id);
    EXPECT_EQ(create->title, model.take()->title);
    EXPECT_EQ(create->width, 640);
    EXPECT_EQ(create->height, 360);
    EXPECT_EQ(create->codecs.substr(0, 5), "avc1.");
    EXPECT_EQ(create->codecs.find(",mp4a"), std::string::npos) << "sound and microphone are off";
    EXPECT_EQ(create->fps, 30);
    EXPECT_EQ(calls.front().baseUrl, "http://127.0.0.1:9");
    EXPECT_EQ(calls.front().token, "token-1");
}

TEST_F(ModelTest, CancelledCountdownQueuesNothing)
{
    AppModel& model = signedInModel();
    model.setCountdownOn(true);
    model.choose(CaptureMode::screen);
    clock_->runReady();
    advance(1.5);
    model.cancelCountdown();
    EXPECT_EQ(model.phase(), Phase::ready());
    advance(5);
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_TRUE(sender_.all().empty());
    EXPECT_EQ(service_->made, 0);
}

TEST_F(ModelTest, NotSignedInAsksForSettings)
{
    AppModel& model = makeModel();
    model.choose(CaptureMode::screen);
    clock_->runReady();
    EXPECT_EQ(model.message(), "Sign in to Corvandel in Settings first.");
    EXPECT_EQ(desktop_.settingsShown, 1);
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.mode(), CaptureMode::screen);
}

TEST_F(ModelTest, ScreenChoiceWithTwoDisplaysAsksWhichAndRecordUsesTheToolbarOne)
{
    AppModel& model = signedInModel();
    service_->displays.push_back(testDisplay(2, {640, 0, 800, 600}, 1.0));
    model.choose(CaptureMode::screen);
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::choosingDisplay());
    model.closeDone();
    model.record();
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::recording());
    ASSERT_EQ(recorderOptions_.size(), 1u);
    EXPECT_EQ(recorderOptions_[0].target.display.id, 1u) << "the primary display, with no toolbar window";
}

TEST_F(ModelTest, CaptureUnavailableIsANotice)
{
    AppModel& model = signedInModel();
    service_->unavailable = "no display";
    model.choose(CaptureMode::screen);
    clock_->runReady();
    EXPECT_EQ(model.message(), "Corvandel cannot record the screen: no display.");
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(service_->made, 0);
}

// Mend: a start that fails is logged, and its recording is deleted at the service instead of
// staying there empty.
TEST_F(ModelTest, StartFailureIsShownLoggedAndItsRecordingDeleted)
{
    std::vector<std::string> logged;
    Log::setObserver([&](const std::string&, LogLevel level, const std::string& message) {
        if (level == LogLevel::error)
            logged.push_back(message);
    });
    AppModel& model = signedInModel();
    service_->startFailure = "the display went away";
    model.choose(CaptureMode::screen);
    clock_->runReady();
    Log::setObserver({});
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_EQ(model.message(), "Could not start: the display went away");
    EXPECT_FALSE(model.take());
    ASSERT_EQ(sender_.all().size(), 1u);
    const std::string id = sender_.all()[0].job.recordingId();
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(jobsOf(id), (std::vector<std::string>{"create", "delete"}));
    EXPECT_EQ(logged, std::vector<std::string>{"could not start the take " + id + ": the display went away"});
}

// Mend: a computer without a microphone records its takes without one instead of failing them;
// the notice is given once and goes when its cause does.
TEST_F(ModelTest, WithoutAMicrophoneTakesRecordWithoutOneAndSaySoOnce)
{
    const std::string notice = "No microphone is connected — this take records without one.";
    keychain_->secret = "token-1";
    writeSettings({{"accountEmail", "me@example.com"}, {"countdown", false}, {"codec", "h264"}, {"sound", false}});
    AppModel& model = makeModel();
    model.refreshSources();
    clock_->runReady();
    ASSERT_TRUE(model.microphoneOn()) << "on by default";
    EXPECT_TRUE(model.microphoneMissing()) << "said before a take begins";

    startRecording(model);
    ASSERT_EQ(recorderOptions_.size(), 1u);
    EXPECT_FALSE(recorderOptions_[0].microphone);
    EXPECT_TRUE(model.take()->withoutMicrophone);
    EXPECT_EQ(model.property("take").toMap().value("withoutMicrophone"), true);
    const auto calls = sender_.all();
    const auto* create = calls.at(0).job.as<UploadJob::Create>();
    ASSERT_TRUE(create);
    EXPECT_EQ(create->codecs.find(",mp4a"), std::string::npos) << "without sound or a microphone, no sound track";
    EXPECT_EQ(model.message(), notice);
    EXPECT_TRUE(model.microphoneOn()) << "the setting stays as the person left it";

    // The notice goes with its cause: the microphone turned off.
    model.setMicrophoneOn(false);
    EXPECT_EQ(model.message(), std::nullopt);
    model.record();
    clock_->runReady();
    model.setMicrophoneOn(true);
    startRecording(model);
    EXPECT_FALSE(recorderOptions_.at(1).microphone);
    EXPECT_EQ(model.message(), notice) << "told again after the person turned the microphone off and on";

    model.record();
    clock_->runReady();
    startRecording(model);
    EXPECT_FALSE(recorderOptions_.at(2).microphone);
    EXPECT_EQ(model.message(), std::nullopt) << "told once";

    microphones_ = {{"mic-1", "Desk microphone"}};
    model.record();
    clock_->runReady();
    startRecording(model);
    EXPECT_TRUE(recorderOptions_.back().microphone) << "a connected microphone is recorded";
    EXPECT_FALSE(model.take()->withoutMicrophone);
    EXPECT_FALSE(model.microphoneMissing());
}

// A start that fails while the microphone was listed: when the microphone turns out to be gone,
// the notice is the microphone's and goes when it is turned off; otherwise it stays.
TEST_F(ModelTest, AFailedStartsNoticeGoesWithTheMicrophoneOnlyWhenTheMicrophoneWasItsCause)
{
    struct Case {
        const char* name;
        std::vector<AudioDevice> afterwards;  // the microphones when the start has failed
        bool noticeStays;
    };
    const std::vector<Case> cases = {
        {"the microphone went since it was listed", {}, false},
        {"the microphone is still there", {{"mic-1", "Desk microphone"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        keychain_->secret = "token-1";
        writeSettings({{"accountEmail", "me@example.com"}, {"countdown", false}, {"codec", "h264"}, {"sound", false}});
        microphones_ = {{"mic-1", "Desk microphone"}};
        AppModel& model = makeModel();
        model.refreshSources();
        clock_->runReady();
        microphones_ = c.afterwards;
        service_->startFailure = "No microphone is connected";
        model.record();  // records the display under the toolbar without listing anything again
        clock_->runReady();
        ASSERT_EQ(model.message(), "Could not start: No microphone is connected");
        EXPECT_TRUE(recorderOptions_.back().microphone);
        model.setMicrophoneOn(false);
        EXPECT_EQ(model.message().has_value(), c.noticeStays);
        service_->startFailure.clear();
    }
}

TEST_F(ModelTest, PauseStopFinishAndFollowUpToZero)
{
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string id = model.take()->id;
    model.togglePause();
    EXPECT_TRUE(model.paused());
    model.togglePause();
    EXPECT_FALSE(model.paused());

    advance(1.0);    // ten ticks
    model.record();  // Stop
    EXPECT_EQ(model.phase(), Phase::finishing());
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::done());
    ASSERT_TRUE(model.take());
    EXPECT_EQ(model.take()->segments, 0);
    advance(0.5);
    EXPECT_EQ(model.take()->pending, 2);
    EXPECT_EQ(jobsOf(id), std::vector<std::string>{"create"}) << "finish waits behind create";

    // The card shows the pending jobs until they are all sent.
    sender_.answerFirst();
    clock_->runReady();
    advance(0.5);
    EXPECT_EQ(model.take()->pending, 1);
    EXPECT_EQ(jobsOf(id), (std::vector<std::string>{"create", "finish"}));
    sender_.answerFirst();
    clock_->runReady();
    advance(0.5);
    EXPECT_EQ(model.take()->pending, 0);
    const auto calls = sender_.all();
    const auto* finish = calls.back().job.as<UploadJob::Finish>();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->segmentCount, 0);
    EXPECT_FALSE(model.paused());
}

TEST_F(ModelTest, TheCardAndTheLogTellWhatNeverReachedTheService)
{
    std::vector<std::string> logged;
    Log::setObserver([&logged](const std::string& category, LogLevel, const std::string& message) {
        if (category == "upload" && message.find("uploads ended") != std::string::npos)
            logged.push_back(message);
    });
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string refused = model.take()->id;
    model.record();
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::done());
    const std::string plan = "This plan does not have room for more recording.";
    EXPECT_EQ(model.take()->pending, 2);
    EXPECT_TRUE(logged.empty()) << "the uploads have not ended yet";
    sender_.answerFirst(UploadFailure::planLimit(plan));  // the create
    clock_->runReady();
    advance(0.5);
    // Mend: the service does not have the recording: its finish is given up unsent, and the card
    // offers neither its page nor its link.
    EXPECT_EQ(model.take()->pending, 0);
    EXPECT_EQ(jobsOf(refused), std::vector<std::string>{"create"});
    EXPECT_EQ(model.take()->lost, (UploadLoss{0, true, UploadLoss::Reason::planLimit, plan, true}));
    EXPECT_EQ(model.property("take").toMap().value("atService"), false);
    model.openEditor();
    model.copyLink();
    EXPECT_TRUE(desktop_.opened.empty());
    EXPECT_TRUE(desktop_.copied.empty());
    EXPECT_EQ(logged,
        std::vector<std::string>{
            "recording " + refused + ": uploads ended; it did not reach the service: the plan is full (" + plan + ")"});

    // The card closed before the uploads ended: the log still tells how they ended.
    logged.clear();
    model.closeDone();
    startRecording(model);
    const std::string id = model.take()->id;
    model.record();
    clock_->runReady();
    EXPECT_EQ(model.property("take").toMap().value("atService"), true);
    model.closeDone();
    sender_.answerFirst();
    clock_->runReady();
    advance(0.5);
    sender_.answerFirst();
    clock_->runReady();
    advance(0.5);
    EXPECT_EQ(
        logged, std::vector<std::string>{"recording " + id + ": uploads ended; all 0 segments reached the service"});
    Log::setObserver({});
}

TEST_F(ModelTest, SecondStopWhileFinishingDoesNothing)
{
    AppModel& model = signedInModel();
    startRecording(model);
    holdBackground_ = true;
    model.stop("first");
    model.stop("second");
    model.record();
    EXPECT_EQ(background_.size(), 1u);
    runBackground();
    EXPECT_EQ(model.phase(), Phase::done());
}

TEST_F(ModelTest, QuitTable)
{
    struct Case {
        const char* name;
        std::function<void(AppModel&)> arrange;
        std::int64_t pendingJobs;
        int terminations;
        std::optional<AppModel::QuitPrompt> prompt;
        Phase phase;
    };
    auto countdown = [this](AppModel& model) {
        model.setCountdownOn(true);
        model.choose(CaptureMode::screen);
        clock_->runReady();
    };
    const Case cases[] = {
        {"ready, nothing waiting", [](AppModel&) {}, 0, 1, std::nullopt, Phase::ready()},
        {"ready, uploads waiting", [](AppModel&) {}, 3, 0, AppModel::QuitPrompt::uploads(3, 2'500'000), Phase::ready()},
        {"countdown, nothing waiting", countdown, 0, 1, std::nullopt, Phase::ready()},
        {"countdown, uploads waiting", countdown, 3, 0, AppModel::QuitPrompt::uploads(3, 2'500'000), Phase::ready()},
        {"recording", [this](AppModel& model) { startRecording(model); }, 0, 0, AppModel::QuitPrompt::recording(),
            Phase::recording()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_ = RecordingDesktop();
        AppModel& model = signedInModel();
        c.arrange(model);
        UploadStatus status;
        status.pendingJobs = c.pendingJobs;
        status.memoryBytes = c.pendingJobs ? 2'000'000 : 0;
        status.diskBytes = c.pendingJobs ? 500'000 : 0;
        model.setUpload(status);
        model.requestQuit();
        clock_->runReady();
        EXPECT_EQ(desktop_.terminations, c.terminations);
        EXPECT_EQ(model.quitPrompt(), c.prompt);
        EXPECT_EQ(model.phase(), c.phase);
        model_.reset();
    }
}

TEST_F(ModelTest, DiscardWhileRecordingQueuesDelete)
{
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string id = model.take()->id;
    bool ended = false;
    EXPECT_TRUE(model.discard([&] { ended = true; }));
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_FALSE(model.take());
    clock_->runReady();
    EXPECT_TRUE(ended);
    EXPECT_EQ(service_->stops, 1);
    sender_.answerFirst();  // the create was already under way
    clock_->runReady();
    EXPECT_EQ(jobsOf(id), (std::vector<std::string>{"create", "delete"}));
    EXPECT_FALSE(model.discard(std::function<void()>{})) << "no take: nothing to discard";
}

TEST_F(ModelTest, DiscardAndQuitWaitsForTheDrainAtMostFiveSeconds)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.discardAndQuit();
    clock_->runReady();
    EXPECT_EQ(desktop_.terminations, 0);
    advance(5.0);
    EXPECT_EQ(desktop_.terminations, 1);
}

TEST_F(ModelTest, SaveAndQuitFinishesThenTerminates)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.requestQuit();
    model.saveAndQuit();
    EXPECT_EQ(model.quitPrompt(), std::nullopt);
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::done());
    EXPECT_EQ(desktop_.terminations, 0);
    sender_.answerFirst();
    clock_->runReady();
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(desktop_.terminations, 1) << "drained before 8 s";
}

TEST_F(ModelTest, RestartQueuesDeleteAndStartsANewTakeOnTheSameTarget)
{
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string first = model.take()->id;
    model.restart();
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::recording());
    ASSERT_TRUE(model.take());
    EXPECT_NE(model.take()->id, first);
    ASSERT_EQ(recorderOptions_.size(), 2u);
    EXPECT_EQ(recorderOptions_[1].target.display, recorderOptions_[0].target.display);
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(jobsOf(first), (std::vector<std::string>{"create", "delete"}));
}

TEST_F(ModelTest, RenameTrimsSpacesAndTabsOnly)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.stop("test");
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"  Weekly demo  ", "Weekly demo"},
        {"\tTabbed\t", "Tabbed"},
        {"    ", "Tabbed"},
        {"", "Tabbed"},
        {"Ends in a break\n", "Ends in a break\n"},
    };
    for (const auto& c : cases) {
        model.rename(c.input);
        EXPECT_EQ(model.take()->title, c.expected) << c.input;
    }
}

TEST_F(ModelTest, CopyLinkLeavesTheEditorAddressAndOpenActionsUseTheClient)
{
    AppModel& model = signedInModel();
    model.copyLink();
    model.openEditor();
    EXPECT_TRUE(desktop_.copied.empty());
    EXPECT_TRUE(desktop_.opened.empty());
    startRecording(model);
    model.stop("test");
    const std::string id = model.take()->id;
    model.copyLink();
    const std::string editor = CorvandelClient("http://127.0.0.1:9", "").editorUrl(id);
    EXPECT_EQ(desktop_.copied, std::vector<std::string>{editor});
    model.openEditor();
    model.openLibrary();
    EXPECT_EQ(desktop_.opened, (std::vector<std::string>{editor, "http://127.0.0.1:9"}));
    model.setServerURL("not a url");
    model.openLibrary();
    EXPECT_EQ(desktop_.opened.size(), 2u);
}

TEST_F(ModelTest, UnauthorisedStatusShowsTheSignedOutNoticeOnce)
{
    AppModel& model = signedInModel();
    model.queue().submit(UploadJob::Create{"rec_AAAAAAAAAAAAAAAAAAAA", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    sender_.answerFirst(UploadFailure::permanent("The key was refused (401)"));
    clock_->runReady();
    EXPECT_EQ(model.message(), "Corvandel signed you out. Sign in again in Settings — recordings wait until you do.");
    EXPECT_EQ(model.key(), "token-1") << "signing out is the person's act";

    model.setMessage("Another notice");
    model.queue().submit(UploadJob::Create{"rec_BBBBBBBBBBBBBBBBBBBB", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    sender_.answerFirst(UploadFailure::permanent("The key was refused (401)"));
    clock_->runReady();
    EXPECT_EQ(model.message(), "Another notice");
}

// Mend: a limit left from before a take does not stop it by standing, but every refusal during
// the take does, also while that old limit still stands (it clears only with a successful send,
// which a full plan never gives).
TEST_F(ModelTest, APlanRefusalStopsTheTakeAlsoUnderAStandingLimit)
{
    AppModel& model = signedInModel();
    model.queue().submit(UploadJob::Create{"rec_AAAAAAAAAAAAAAAAAAAA", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    sender_.answerFirst(UploadFailure::planLimit("Your plan is full."));
    clock_->runReady();
    EXPECT_EQ(model.message(), "Your plan is full.");
    EXPECT_EQ(model.phase(), Phase::ready());

    startRecording(model);
    const std::string id = model.take()->id;
    // The queue publishes again while the old limit stands: the take goes on.
    model.queue().submit(UploadJob::Create{"rec_CCCCCCCCCCCCCCCCCCCC", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::recording());
    ASSERT_TRUE(model.upload().planLimit);

    // The service refuses the take's own create: the take stops and is finished.
    ASSERT_EQ(jobsOf(id), std::vector<std::string>{"create"});
    sender_.answerFirst(UploadFailure::planLimit("Your plan is full."));
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::done());
    EXPECT_EQ(model.take()->id, id);
}

// Mend: a refusal that comes while the recorder is still starting stops the take as soon as it
// records.
TEST_F(ModelTest, APlanRefusalDuringTheStartStopsTheTakeOnceItRecords)
{
    AppModel& model = signedInModel();
    holdBackground_ = true;
    model.choose(CaptureMode::screen);
    runBackground();
    ASSERT_EQ(background_.size(), 1u) << "the recorder start";
    sender_.answerFirst(UploadFailure::planLimit("Your plan is full."));
    clock_->runReady();
    EXPECT_NE(model.phase(), Phase::recording());
    holdBackground_ = false;
    runBackground();
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::done()) << "recorded, then stopped at once";
}

// Mend: a create the service refuses for good, for a reason other than the plan, ends the take as
// a plan refusal does, with the reason in the notice and the log, also when it comes while the
// recorder starts. A refused segment leaves the take recording.
TEST_F(ModelTest, ARecordingTheServiceRefusesEndsItsTake)
{
    const std::string refusal = "Server refused create (403)";
    std::vector<std::string> endings;
    Log::setObserver([&endings](const std::string& category, LogLevel, const std::string& message) {
        if (category == "capture" && message.find("ending after") != std::string::npos)
            endings.push_back(message);
    });
    AppModel& model = signedInModel();

    startRecording(model);
    const std::string kept = model.take()->id;
    sender_.answerFirst();  // the create
    clock_->runReady();
    model.queue().submit(UploadJob::Segment{kept, 0, 4.0}, Bytes{1, 2});
    clock_->runReady();
    sender_.answerFirst(UploadFailure::permanent("Server refused segment 0 (409)"));
    clock_->runReady();
    advance(0.5);
    EXPECT_EQ(model.phase(), Phase::recording()) << "a refused segment is that segment's loss only";
    model.record();
    clock_->runReady();
    model.closeDone();
    sender_.answerFirst();  // the finish
    clock_->runReady();
    endings.clear();

    for (const bool duringTheStart : {false, true}) {
        SCOPED_TRACE(duringTheStart ? "refused while the recorder starts" : "refused while recording");
        holdBackground_ = duringTheStart;
        model.choose(CaptureMode::screen);
        runBackground();
        const std::string id = sender_.all().back().job.recordingId();
        ASSERT_EQ(sender_.all().back().job.label(), "create");
        EXPECT_EQ(model.phase() == Phase::recording(), !duringTheStart);
        // The service's own reason reaches the notice when it gave one; the log names the request.
        const std::string reason = duringTheStart ? "Refused (proxy)." : "";
        sender_.answerFirst(UploadFailure::permanent(refusal).withServiceReason(reason));
        clock_->runReady();
        if (duringTheStart) {
            EXPECT_NE(model.phase(), Phase::recording());
            holdBackground_ = false;
            runBackground();
        }
        EXPECT_EQ(model.phase(), Phase::done());
        ASSERT_TRUE(model.take());
        EXPECT_EQ(model.take()->id, id);
        EXPECT_EQ(model.message(), "The service refused this recording: " + (reason.empty() ? refusal : reason));
        ASSERT_EQ(endings.size(), 1u);
        EXPECT_EQ(endings[0].rfind("take " + id + " ending after ", 0), 0u) << endings[0];
        EXPECT_NE(endings[0].find(" s: refused by the service: " + refusal + (reason.empty() ? "" : ": " + reason)),
            std::string::npos)
            << endings[0];
        advance(0.5);
        EXPECT_EQ(model.take()->pending, 0) << "its finish is given up unsent";
        EXPECT_EQ(model.take()->lost.reason, UploadLoss::Reason::refused);
        EXPECT_TRUE(model.take()->lost.notAtService);
        model.closeDone();
        model.setMessage(std::nullopt);
        endings.clear();
    }
    Log::setObserver({});
}

// Mend: the first segment of the running take that finds neither memory nor disk room is told at
// once, not only at the done card; later drops of the same take do not repeat it.
TEST_F(ModelTest, TheFirstDroppedSegmentOfATakeIsToldAtOnce)
{
    keychain_->secret = "token-1";
    writeSettings({{"accountEmail", "me@example.com"}, {"countdown", false}, {"mic", false}, {"sound", false}});
    auto d = dependencies();
    d.queueHooks.freeSpace = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(0); };
    AppModel& model = makeModel(std::move(d));
    startRecording(model);
    const std::string id = model.take()->id;
    auto tooLarge = std::make_shared<const Bytes>(UploadQueue::defaultMemoryLimitBytes + 1, 0);
    model.queue().submit(UploadJob::Segment{id, 0, 4.0}, tooLarge);
    clock_->runReady();
    EXPECT_EQ(model.message(), UploadQueue::bufferFullMessage);
    EXPECT_EQ(model.phase(), Phase::recording());

    model.setMessage(std::nullopt);
    model.queue().submit(UploadJob::Segment{id, 1, 4.0}, tooLarge);
    clock_->runReady();
    EXPECT_EQ(model.upload().droppedSegments, 2);
    EXPECT_EQ(model.message(), std::nullopt) << "once per take";
}

// Mend: the sound server is asked for its microphones off the main thread (a hung one must not
// freeze the toolbar); the list is published on the main thread once it is in.
TEST_F(ModelTest, MicrophonesAreListedOffTheMainThread)
{
    auto d = dependencies();
    std::vector<std::thread::id> askedOn;
    d.listMicrophones = [&] {
        askedOn.push_back(std::this_thread::get_id());
        return std::vector<AudioDevice>{{"mic-1", "Desk microphone"}};
    };
    AppModel& model = makeModel(std::move(d));
    holdBackground_ = true;
    model.refreshSources();
    clock_->runReady();
    EXPECT_TRUE(askedOn.empty()) << "not on the caller's turn";
    EXPECT_TRUE(model.microphones().empty());
    ASSERT_EQ(background_.size(), 1u);
    std::thread worker(std::move(background_.front()));
    background_.clear();
    worker.join();
    ASSERT_EQ(askedOn.size(), 1u);
    EXPECT_NE(askedOn.front(), std::this_thread::get_id());
    EXPECT_TRUE(model.microphones().empty()) << "published by the main thread's turn";
    clock_->runReady();
    ASSERT_EQ(model.microphones().size(), 1u);
    EXPECT_EQ(model.microphoneName(), "Desk microphone");
}

// Mend: a picker or refresh that ends while a take records cannot start another one over it.
TEST_F(ModelTest, APickThatEndsDuringATakeDoesNotReplaceIt)
{
    struct HeldPickers final : Pickers {
        void pickWindow(WindowDone done) override { held = std::move(done); }
        void pickArea(std::vector<Display>, AreaDone) override { }
        WindowDone held;
    } pickers;
    AppModel& model = signedInModel();
    model.setPickers(&pickers);
    model.choose(CaptureMode::window);
    clock_->runReady();
    ASSERT_TRUE(pickers.held);
    model.startDisplay(service_->displays.front());
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::recording());
    const std::string id = model.take()->id;
    ScreenRecorder* recorder = model.recorder();

    CaptureWindow window;
    window.id = 7;
    window.frame = {0, 0, 100, 100};
    pickers.held(window);
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::recording());
    EXPECT_EQ(model.take()->id, id);
    EXPECT_EQ(model.recorder(), recorder);
    EXPECT_EQ(service_->made, 1);
    model.setPickers(&pickers_);
}

// Mend: the program's end stops a recording take (its finish is submitted) before it saves the
// queue; a countdown is simply dropped.
TEST_F(ModelTest, EndingTheProgramEndsTheTakeFirst)
{
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string id = model.take()->id;
    holdBackground_ = true;
    bool ended = false;
    model.endTakeForQuit([&] { ended = true; });
    EXPECT_EQ(model.phase(), Phase::finishing());
    clock_->runReady();
    EXPECT_FALSE(ended) << "not before the recorder has stopped";
    holdBackground_ = false;
    runBackground();
    EXPECT_TRUE(ended);
    EXPECT_EQ(model.queue().pending(id), 2) << "the create and the finish";

    model.closeDone();
    model.setCountdownOn(true);
    model.choose(CaptureMode::screen);
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::countdown(3));
    ended = false;
    model.endTakeForQuit([&] { ended = true; });
    EXPECT_TRUE(ended);
    EXPECT_EQ(model.phase(), Phase::ready());
}

// Mend: the take can be finished from any thread while the main thread never turns again (the
// display went away): the recorder stops and the finish is submitted right there, once. Whichever
// path ends a take, the log tells its ending once, with the reason of the path that ended it.
TEST_F(ModelTest, TheRunningTakeIsFinishedWithoutTheMainThread)
{
    std::mutex linesMutex;
    std::vector<std::string> endings;
    Log::setObserver([&](const std::string& category, LogLevel, const std::string& message) {
        std::lock_guard lock(linesMutex);
        if (category == "capture" && message.rfind("take ", 0) == 0)
            endings.push_back(message);
    });
    auto takeEndings = [&] {
        std::lock_guard lock(linesMutex);
        return std::exchange(endings, {});
    };
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string id = model.take()->id;
    std::thread elsewhere([running = model.runningTake()] { running->finishNow("the X server went away"); });
    elsewhere.join();
    EXPECT_EQ(service_->stops, 1);
    EXPECT_EQ(model.queue().pending(id), 2) << "the create and the finish, without a main-thread turn";
    model.runningTake()->finishNow("the X server went away");
    EXPECT_EQ(model.queue().pending(id), 2) << "finished once";
    EXPECT_EQ(takeEndings(), std::vector<std::string>{"take " + id + " ending after 0.0 s: the X server went away"});

    // The person's stop afterwards finds the take finished and shows its card; the ending was told.
    model.record();
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::done());
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(jobsOf(id), (std::vector<std::string>{"create", "finish"}));
    EXPECT_EQ(takeEndings(), std::vector<std::string>{});

    // Ended by the model first (here the program's end), then by the display going away: told once,
    // with the first reason; a discarded take is told as discarded.
    model.closeDone();
    startRecording(model);
    const std::string second = model.take()->id;
    holdBackground_ = true;
    model.endTakeForQuit([] {});
    model.runningTake()->finishNow("the X server went away");
    holdBackground_ = false;
    runBackground();
    model.closeDone();
    startRecording(model);
    const std::string third = model.take()->id;
    model.discard();
    clock_->runReady();
    EXPECT_EQ(takeEndings(),
        (std::vector<std::string>{"take " + second + " ending after 0.0 s: the program is ending",
            "take " + third + " ending after 0.0 s: discarded"}));
    Log::setObserver({});
}

// Mend: one take start at a time; a cancel while it is under way ends it cleanly.
TEST_F(ModelTest, OneStartAtATimeAndACancelledStartLeavesNothing)
{
    AppModel& model = signedInModel();
    holdBackground_ = true;
    model.choose(CaptureMode::screen);
    runBackground();  // the refresh; the start is now held
    holdBackground_ = true;
    model.record();
    model.record();
    model.choose(CaptureMode::screen);
    clock_->runReady();
    EXPECT_EQ(service_->made, 1) << "one recorder";

    // The choice above cancelled the start under way; it is cleaned up once it ends.
    holdBackground_ = false;
    runBackground();
    clock_->runReady();
    EXPECT_EQ(service_->starts, 2) << "the abandoned start, then the new choice's own";
    EXPECT_GE(service_->stops, 1);
    EXPECT_EQ(model.phase(), Phase::recording());
    ASSERT_TRUE(model.take());
    const std::string first = sender_.all().front().job.recordingId();
    EXPECT_NE(model.take()->id, first);
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(jobsOf(first), (std::vector<std::string>{"create", "delete"}));
}

TEST_F(ModelTest, DiscardWhileStartingEndsTheStart)
{
    AppModel& model = signedInModel();
    model.choose(CaptureMode::screen);
    // choose() ran its refresh inline; hold the start now.
    model_.reset();
    AppModel& again = signedInModel();
    holdBackground_ = true;
    again.choose(CaptureMode::screen);
    runBackground();
    holdBackground_ = true;
    clock_->runReady();
    ASSERT_EQ(background_.size(), 1u) << "the recorder start";
    bool ended = false;
    EXPECT_TRUE(again.discard([&] { ended = true; }));
    holdBackground_ = false;
    runBackground();
    clock_->runReady();
    EXPECT_TRUE(ended);
    EXPECT_EQ(again.phase(), Phase::ready());
    EXPECT_FALSE(again.take());
    EXPECT_EQ(service_->stops, 1);
}

// Mend: discarding while finishing stops the recorder once and brings back no done card.
TEST_F(ModelTest, DiscardWhileFinishingStaysDiscarded)
{
    AppModel& model = signedInModel();
    startRecording(model);
    const std::string id = model.take()->id;
    holdBackground_ = true;
    model.stop("test");
    EXPECT_EQ(model.phase(), Phase::finishing());
    model.discard();
    holdBackground_ = false;
    runBackground();
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_FALSE(model.take());
    EXPECT_EQ(service_->stops, 1);
    sender_.answerFirst();
    clock_->runReady();
    EXPECT_EQ(jobsOf(id), (std::vector<std::string>{"create", "delete"}));
}

// Mend: the follow-up of an older take leaves a newer take's pause alone.
TEST_F(ModelTest, OldFollowUpLeavesTheNewerTakeAlone)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.stop("first");
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::done());
    ASSERT_GT(model.take()->pending, 0);
    startRecording(model);
    const std::string second = model.take()->id;
    model.togglePause();
    advance(0.5);  // the old follow-up notices and ends
    advance(0.5);
    EXPECT_TRUE(model.paused());
    EXPECT_EQ(model.phase(), Phase::recording());
    EXPECT_EQ(model.take()->id, second);
    EXPECT_NE(model.recorder(), nullptr);
}

// Mend: the quit prompt and the quit after a stop belong to their take.
TEST_F(ModelTest, QuitPromptAndQuitAfterStopEndWithTheirTake)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.requestQuit();
    EXPECT_EQ(model.quitPrompt(), AppModel::QuitPrompt::recording());
    model.discard();
    EXPECT_EQ(model.quitPrompt(), std::nullopt);

    startRecording(model);
    holdBackground_ = true;
    model.saveAndQuit();
    model.discard();
    holdBackground_ = false;
    runBackground();
    EXPECT_FALSE(model.quitAfterStop());
    startRecording(model);
    model.stop("stopped by the person");
    clock_->runReady();
    advance(10);
    EXPECT_EQ(desktop_.terminations, 0);
}

// Mend: no request ever goes to the placeholder; an unusable address at start keeps the queue
// waiting, and signing out still takes the token away from the queue's client.
TEST_F(ModelTest, PlaceholderNeverSendsAndSignOutReachesTheQueue)
{
    keychain_->secret = "token-1";
    writeSettings({{"accountEmail", "me@example.com"}, {"serverURL", "localhost:47180"}});
    AppModel& model = makeModel();
    EXPECT_FALSE(model.configured());
    model.queue().submit(UploadJob::Create{"rec_AAAAAAAAAAAAAAAAAAAA", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    advance(5);
    EXPECT_TRUE(sender_.all().empty());

    model.setServerURL("http://127.0.0.1:9");
    clock_->runReady();
    ASSERT_EQ(sender_.all().size(), 1u);
    EXPECT_EQ(sender_.all()[0].baseUrl, "http://127.0.0.1:9");
    EXPECT_EQ(sender_.all()[0].token, "token-1");
    sender_.answerFirst();
    clock_->runReady();

    model.setServerURL("not a url");
    bool signedOut = false;
    model.signOut([&] { signedOut = true; });
    EXPECT_TRUE(signedOut);
    EXPECT_EQ(model.key(), "");
    EXPECT_EQ(model.accountEmail(), std::nullopt);
    model.queue().submit(UploadJob::Create{"rec_BBBBBBBBBBBBBBBBBBBB", "t", 2, 2, "avc1.640028", 30});
    clock_->runReady();
    ASSERT_EQ(sender_.all().size(), 2u);
    EXPECT_EQ(sender_.all()[1].token, "");
    EXPECT_EQ(sender_.all()[1].baseUrl, "http://127.0.0.1:9");
}

// Mend: stored frame rates out of range never reach the recorder.
TEST_F(ModelTest, RecorderGetsSaneStoredValues)
{
    keychain_->secret = "token";
    writeSettings({{"accountEmail", "me@example.com"}, {"countdown", false}, {"fps", 0}, {"size", "custom"},
        {"customWidth", -3}, {"customTimes", 1000}});
    AppModel& model = makeModel();
    startRecording(model);
    ASSERT_EQ(recorderOptions_.size(), 1u);
    EXPECT_EQ(recorderOptions_[0].fps, 30);
    EXPECT_EQ(recorderOptions_[0].frameSize, FrameSize::fit(1280, std::nullopt, 2));
}

TEST_F(ModelTest, TickFollowsTheWriterAndLeavesOwnWindowsOut)
{
    AppModel& model = signedInModel();
    desktop_.ownWindows = {0x400001, 0x400002};
    startRecording(model);
    ASSERT_EQ(recorderOptions_[0].excluded.size(), 2u);
    EXPECT_EQ(recorderOptions_[0].excluded[1].id, 0x400002u);
    int elapsedWrites = 0;
    QObject::connect(&model, &AppModel::elapsedChanged, [&] { elapsedWrites += 1; });
    advance(1.0);
    EXPECT_EQ(elapsedWrites, 10);
    EXPECT_EQ(model.micLevel(), 0.0);
    model.stop("test");
    advance(1.0);
    EXPECT_EQ(elapsedWrites, 10) << "no tick after the stop";
}

TEST_F(ModelTest, WindowAndAreaChoicesRunThePickersAndRecordAgain)
{
    AppModel& model = signedInModel();
    CaptureWindow window;
    window.id = 77;
    window.frame = {10, 10, 320, 240};
    pickers_.window = window;
    model.choose(CaptureMode::window);
    clock_->runReady();
    ASSERT_EQ(model.phase(), Phase::recording());
    EXPECT_EQ(recorderOptions_.back().target.kind, CaptureTarget::Kind::window);
    ASSERT_TRUE(recorderOptions_.back().audioDisplay);
    EXPECT_EQ(recorderOptions_.back().audioDisplay->id, 1u);
    model.stop("test");
    model.closeDone();
    pickers_.window.reset();
    model.record();  // the same window again, without asking
    clock_->runReady();
    EXPECT_EQ(recorderOptions_.back().target.window.id, 77u);
    model.discard();

    pickers_.area.reset();
    model.choose(CaptureMode::area);
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::ready()) << "a cancelled pick does nothing";
}

TEST_F(ModelTest, CaptureErrorStopsTheTakeButNeverANewerOne)
{
    AppModel& model = signedInModel();
    startRecording(model);
    std::vector<std::string> logged;
    Log::setObserver([&logged](const std::string& category, LogLevel, const std::string& message) {
        if (category == "capture")
            logged.push_back(message);
    });
    service_->stopHandlers.back()(CaptureError("org.x.Display", 7, "the display went away"));
    clock_->runReady();
    Log::setObserver({});
    EXPECT_EQ(model.message(), "Capture stopped: the display went away");
    EXPECT_EQ(model.phase(), Phase::done());
    // The log says what happened too, with the error's domain and code for whoever looks deeper.
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& line) {
        return line.find("ending after") != std::string::npos &&
            line.ends_with(": capture error: the display went away (org.x.Display 7)");
    })) << ::testing::PrintToString(logged);

    // The old recorder's stream reports again while a newer take records: nothing happens to it.
    const auto oldStop = service_->stopHandlers.back();
    startRecording(model);
    model.setMessage(std::nullopt);
    oldStop(CaptureError("org.x.Display", 7, "late report"));
    clock_->runReady();
    EXPECT_EQ(model.phase(), Phase::recording());
    EXPECT_EQ(model.message(), std::nullopt);
}

TEST_F(ModelTest, WindowSoundComesFromTheDisplayHoldingMostOfIt)
{
    AppModel& model = signedInModel();
    service_->displays = {testDisplay(1, {0, 0, 1000, 800}, 1.0, true), testDisplay(2, {1000, 0, 1000, 800}, 1.0)};
    struct Case {
        const char* name;
        PixelRect frame;
        std::uint32_t display;
    };
    const Case cases[] = {
        {"mostly on the second", {900, 10, 400, 300}, 2},
        {"equally on both: the first", {800, 10, 400, 300}, 1},
        {"on no display: the first", {-3000, -3000, 200, 200}, 1},
    };
    for (const auto& c : cases) {
        CaptureWindow window;
        window.id = 5;
        window.frame = c.frame;
        pickers_.window = window;
        model.choose(CaptureMode::window);
        clock_->runReady();
        ASSERT_EQ(model.phase(), Phase::recording()) << c.name;
        ASSERT_TRUE(recorderOptions_.back().audioDisplay) << c.name;
        EXPECT_EQ(recorderOptions_.back().audioDisplay->id, c.display) << c.name;
        model.discard();
        clock_->runReady();
    }
}

// Mend: the dropped-frames notice measures against the take's own frame rate, once per take and
// never in the first 3 s.
TEST_F(ModelTest, DroppedFramesNoticeUsesTheTakesFrameRate)
{
    AppModel& model = signedInModel();
    startRecording(model);
    model.setFps(60);  // for the next take; this one records at 30
    auto* stream = service_->streams.back();
    auto pixels = PixelBuffer::make(PixelFormat::i420, 640, 360);
    std::fill(pixels->bytes.begin(), pixels->bytes.end(), std::uint8_t(128));
    int next = 0;
    // Frames arrive far faster than the encoder takes them, so the real-time writer drops.
    auto deliver = [&](int count) {
        for (const int end = next + count; next < end; ++next) {
            auto sample =
                SampleBuffers::video(pixels, MediaTime::make(1'000'000 + next * 1000 / 30, 1000), MediaTime::invalid());
            stream->screen(*sample, FrameStatus::complete);
        }
    };
    // Bursts of ten frames, each more than the writer's room, with a little time for the encoder
    // between them; until the take is past 3 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model.elapsed() <= 3.0 && std::chrono::steady_clock::now() < deadline) {
        EXPECT_EQ(model.message(), std::nullopt) << "never in the first 3 s";
        deliver(10);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        advance(0.1);
    }
    ASSERT_GT(model.elapsed(), 3.0);
    ASSERT_GT(double(model.recorder()->writer().droppedFrames()), 30 * model.elapsed() * 0.02);
    EXPECT_EQ(model.message(), "Dropping frames at 30 fps — 30 fps, or a smaller size, will record cleanly.");
    model.setMessage(std::nullopt);
    deliver(100);
    advance(0.5);
    EXPECT_EQ(model.message(), std::nullopt) << "once per take";
}

}  // namespace
}  // namespace corvandel::testing
