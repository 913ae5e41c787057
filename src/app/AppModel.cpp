// The model's fields, their persistence and write rules, the initialiser, the derived values and
// the hand-over of the upload status. The take is in AppModelTake.cpp, the account in
// AppModelAccount.cpp.

#include "app/AppModel.h"

#include <QGuiApplication>
#include <QScreen>
#include <QThreadPool>
#include <QUrl>
#include <algorithm>
#include <cstdlib>

#include "app/model/AppModelInternals.h"
#include "app/model/DeviceName.h"
#include "app/model/HandOver.h"
#include "app/model/MainThreadExecutor.h"
#include "app/model/ModelLog.h"
#include "app/model/RunningTake.h"
#include "app/model/SettingsStore.h"
#include "app/model/SettingsTable.h"
#include "app/model/StatusSink.h"
#include "core/Bitrate.h"
#include "platform/secret/Keychain.h"

#ifndef CORVANDEL_SERVER_URL
#define CORVANDEL_SERVER_URL ""
#endif

namespace corvandel {

namespace {

constexpr const char* loopbackServerURL = "http://127.0.0.1:47180";
constexpr const char* placeholderServerURL = "http://127.0.0.1";
constexpr const char* signedOutNotice =
    "Corvandel signed you out. Sign in again in Settings — recordings wait until you do.";

// Null and every other kind than text become "no value", where a plain get() would throw.
std::optional<std::string> optionalText(const nlohmann::json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return std::nullopt;
}

// Only whole numbers count: a stored 1920.0 is a floating-point value in JSON terms and gives
// nothing.
std::optional<int> optionalInt(const nlohmann::json& value)
{
    if (value.is_number_integer())
        return static_cast<int>(value.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

// ── Construction ─────────────────────────────────────────────────────────────────────────────

AppModel::Dependencies AppModel::snapshotDependencies(const std::filesystem::path& folder)
{
    // For a model that leaves the keyring alone, spools into `folder` and starts neither the queue
    // nor a refresh. No settings file is named here: if settingsFile stays empty, the constructor
    // opens the default one.
    Dependencies dependencies;
    dependencies.keychain = false;
    dependencies.spool = folder / "spool";
    dependencies.startQueue = false;
    dependencies.refreshAtStart = false;
    return dependencies;
}

AppModel::AppModel(QObject* parent)
    : AppModel(Dependencies{}, parent)
{ }

// Fills in the missing dependencies, loads the settings, builds the queue and connects it, and
// only then applies rules that need the queue. alive_ is the model's sign of life: queued
// callbacks hold it weakly and do nothing once the destructor has let go of it.
AppModel::AppModel(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , dependencies_(std::move(dependencies))
    , alive_(std::make_shared<Alive>(Alive{this}))
{
    // A reference to the member, not a copy: the defaults set below are what the rest of the model
    // uses later. What the caller has supplied is kept.
    auto& d = dependencies_;
    pool_ = new QThreadPool(this);
    pool_->setMaxThreadCount(8);
    main_ = d.mainExecutor ? d.mainExecutor : std::make_shared<MainThreadExecutor>(this);
    if (!d.background) {
        QThreadPool* pool = pool_;
        d.background = [pool](std::function<void()> work) { HandOver::start(*pool, std::move(work)); };
    }
    if (!d.captureService)
        d.captureService = platformCaptureService();
    if (!d.makeRecorder) {
        // Copied into the factory, so that making a recorder does not reach back into the model.
        auto service = d.captureService;
        d.makeRecorder = [service](ScreenRecorder::Options options, ScreenRecorder::SegmentHandler onSegment) {
            ScreenRecorder::Environment environment;
            environment.service = service;
            return std::make_shared<ScreenRecorder>(std::move(options), std::move(onSegment), environment);
        };
    }
    if (!d.listMicrophones)
        d.listMicrophones = [] { return Devices::microphones(); };
    if (!d.listCameras)
        d.listCameras = [] { return Devices::cameras(); };
    if (!d.deviceName)
        d.deviceName = [] { return computerName(); };
    if (!d.wallClock)
        d.wallClock = [] { return std::chrono::system_clock::now(); };

    // 1. The settings, without running any write rule.
    store_ = std::make_unique<SettingsStore>(d.settingsFile.empty() ? SettingsStore::defaultPath() : d.settingsFile);
    // The fields are assigned directly because a setter would write the value back to the store,
    // and some setters call rebuildClient(), which needs a queue that does not exist yet. The
    // unchecked dereferences here rely on settings::read() giving a known name or a whole number
    // for these settings.
    mode_ = *captureModeFromRaw(settings::read(*store_, settings::mode).get<std::string>());
    sizeChoice_ = settings::migrateSizeChoice(*store_);
    customWidth_ = optionalInt(settings::read(*store_, settings::customWidth));
    customHeight_ = optionalInt(settings::read(*store_, settings::customHeight));
    customTimes_ = *optionalInt(settings::read(*store_, settings::customTimes));
    detail_ = *detailFromRaw(settings::read(*store_, settings::detail).get<std::string>());
    fps_ = *optionalInt(settings::read(*store_, settings::fps));
    codec_ = *videoCodecFromRaw(settings::read(*store_, settings::codec).get<std::string>());
    microphoneOn_ = settings::read(*store_, settings::microphone).get<bool>();
    microphoneID_ = optionalText(settings::read(*store_, settings::microphoneID));
    systemAudioOn_ = settings::read(*store_, settings::sound).get<bool>();
    cameraID_ = optionalText(settings::read(*store_, settings::cameraID));
    countdownOn_ = settings::read(*store_, settings::countdown).get<bool>();
    // A stored address wins, then the one from the dependencies, then the one from the environment
    // or the build.
    serverURL_ = store_->text(settings::serverURL)
                     .value_or(d.bundledServerURL ? bundledServerURL(*d.bundledServerURL) : bundledServerURL());
    // Without the keyring the model starts signed out. readStoredToken() may also leave a notice
    // in message_.
    key_ = d.keychain ? readStoredToken() : std::string();
    accountEmail_ = optionalText(settings::read(*store_, settings::accountEmail));

    // 3–6. The queue with a placeholder client; its status reaches the model through the sink.
    sink_ = std::make_shared<StatusSink>();
    // The callbacks below hold the sink and weak pointers instead of `this`: a call that comes in
    // late finds an expired pointer and touches nothing.
    auto sink = sink_;
    std::weak_ptr<Alive> weak = alive_;
    std::weak_ptr<Executor> mainExecutor = main_;
    // What an earlier run's end lost reaches the person as a card.
    UploadQueueHooks hooks = d.queueHooks;
    // The caller's own hook is told first, on the thread of the call and for every recording. The
    // model's card follows on the main executor, and only if something was lost.
    hooks.cutOff = [told = d.queueHooks.cutOff, weak, mainExecutor](const CutOffRecording& recording) {
        if (told)
            told(recording);
        auto executor = mainExecutor.lock();
        if (!executor || !recording.lostAny())
            return;
        executor->async([weak, recording] {
            if (auto alive = weak.lock()) {
                // A changed copy goes through the setter, so that observers hear of the new card.
                auto recordings = alive->model->cutOffs_;
                recordings.push_back(recording);
                alive->model->setCutOffs(std::move(recordings));
            }
        });
    };
    queue_ = std::make_unique<UploadQueue>(
        CorvandelClient(placeholderServerURL, ""), d.spool.empty() ? UploadQueue::defaultSpool() : d.spool,
        UploadQueue::defaultMemoryLimitBytes, UploadQueue::defaultDiskLimitBytes, UploadQueue::defaultDiskReserveBytes,
        UploadQueue::defaultConcurrency, [sink](const UploadStatus& status) { sink->deliver(status); },
        std::move(hooks));
    // A shared holder for the raw queue pointer. The running take keeps the holder and not the
    // queue, so the destructor can clear the pointer under the holder's mutex before the queue
    // goes.
    segmentTarget_ = std::make_shared<SegmentTarget>();
    segmentTarget_->queue = queue_.get();
    runningTake_ =
        std::make_shared<RunningTake>([target = segmentTarget_](UploadJob job) { target->submit(std::move(job)); });
    // A status travels from the queue to the sink, from there to the main executor, and reaches
    // receiveStatus() only if the model still lives when its turn comes.
    sink_->setTarget([weak, mainExecutor](const UploadStatus& status) {
        if (auto executor = mainExecutor.lock()) {
            executor->async([weak, status] {
                if (auto alive = weak.lock())
                    alive->model->receiveStatus(status);
            });
        }
    });

    // 7. A token is kept only together with the label that a sign-in stores.
    if (!accountEmail_ && !key_.empty()) {
        // The label went with a settings file that could not be read, or is stored as another
        // kind than text (a hand-edited file): it is unknown, not absent, and the sign-in stays.
        // Stored, so that the next start keeps it too.
        std::string lost;
        // `lost` completes the log sentence below and also decides the case: it stays empty when
        // the file could be read and simply holds no label, and then the token is deleted.
        if (const auto& unreadable = store_->unreadable())
            lost = "was lost with the settings file, which " + *unreadable;
        else if (!store_->value(settings::accountEmail).is_null())
            lost = "stored in the settings file is not text";
        if (!lost.empty()) {
            modelLog().notice("still signed in: the account label %s; it shows as \"%s\" until the next sign-in or "
                              "account check",
                lost.c_str(), unknownAccountLabel);
            accountEmail_ = unknownAccountLabel;
            store_->set(settings::accountEmail, *accountEmail_);
        } else {
            modelLog().notice("deleted the stored account token: no account label is stored with it");
            // Goes through the setter, so that with the keyring in use the empty token is written
            // there too and the token is gone at the next start.
            setKey("");
        }
    }
    // 8. Hands the first real client to the queue; the queue starts only once it has one, so no
    // request ever goes to the placeholder.
    rebuildClient();

    // 9. The refresh clears what an earlier one said, but not that the start signed the person out.
    if (d.refreshAtStart)
        runInMain([this] {
            refreshSources([this, notice = message_] {
                if (notice && !message_)
                    setMessage(notice);
            });
        });
}

// A token can be unusable in two ways: the keyring reports a problem, or tokenProblem() objects to
// the text. An empty token without a problem is just a person who is not signed in, and is
// returned without a notice.
std::string AppModel::readStoredToken()
{
    std::string unusable;
    std::string token = Keychain::read(&unusable);
    if (unusable.empty() && !token.empty())
        unusable = tokenProblem(token).value_or("");
    if (unusable.empty())
        return token;
    modelLog().error("the account token in the keyring is not usable: %s; Corvandel counts as signed out until the "
                     "next sign-in",
        unusable.c_str());
    // Assigned without the setter: this runs inside the constructor, before anyone can be
    // connected to the signals.
    message_ = signedOutNotice;
    return {};
}

AppModel::~AppModel()
{
    // First of all, so that tasks still waiting on the main executor find the model gone. Then no
    // more statuses are passed on and the timers are cancelled.
    alive_.reset();
    sink_->setTarget({});
    if (countdownTimer_)
        main_->cancel(countdownTimer_);
    if (ticker_)
        main_->cancel(ticker_);
    // Background work may still use the model and its queue, so it has to end before either is
    // taken apart.
    pool_->waitForDone();
    {
        // The lock waits for whoever holds the mutex; after it the holder no longer names a queue,
        // and the queue can be destroyed.
        std::lock_guard lock(segmentTarget_->mutex);
        segmentTarget_->queue = nullptr;
    }
    queue_.reset();
}

void AppModel::runInMain(std::function<void()> task)
{
    // The check is made when the task's turn comes, not when it is queued. A task may therefore
    // capture `this`; if the model is gone by then, the task is dropped.
    std::weak_ptr<Alive> weak = alive_;
    main_->async([weak, task = std::move(task)] {
        if (weak.lock())
            task();
    });
}

void AppModel::runInBackground(std::function<void()> work)
{
    // There is no sign-of-life check here as in runInMain(): with the default pool it is the
    // destructor's waitForDone() that keeps the model alive until the work has ended.
    dependencies_.background(std::move(work));
}

// ── Writes ───────────────────────────────────────────────────────────────────────────────────

template <class T, class Rule> void AppModel::write(T& field, T value, void (AppModel::*signal)(), Rule rule)
{
    // changed() goes out while the field still holds the old value. The rule then runs on the new
    // one, so the store, the keyring and the client are up to date before the field's own signal
    // is sent; derivedChanged() comes last, for values computed from fields. An equal value is not
    // filtered out: it is stored and announced again.
    emit changed();
    field = std::move(value);
    rule();
    emit(this->*signal)();
    emit derivedChanged();
}

template <class T> void AppModel::write(T& field, T value, void (AppModel::*signal)())
{
    write(field, std::move(value), signal, [] {});
}

void AppModel::setMode(CaptureMode mode)
{
    // The name stored here has to be one that captureModeFromRaw() knows, since the constructor
    // reads it back without a check. The same holds for the detail and the codec.
    write(mode_, mode, &AppModel::modeChanged, [&] { store_->set(settings::mode, std::string(rawValue(mode_))); });
}

void AppModel::setSizeChoice(SizeChoice choice)
{
    write(sizeChoice_, choice, &AppModel::sizeChoiceChanged,
        [&] { store_->set(settings::size, std::string(rawValue(sizeChoice_))); });
}

void AppModel::setCustomWidth(std::optional<int> width)
{
    // No width is stored as JSON null, which optionalInt() turns back into "no value" at the next
    // start.
    write(customWidth_, width, &AppModel::customWidthChanged,
        [&] { store_->set(settings::customWidth, customWidth_ ? nlohmann::json(*customWidth_) : nlohmann::json()); });
}

void AppModel::setCustomHeight(std::optional<int> height)
{
    write(customHeight_, height, &AppModel::customHeightChanged, [&] {
        store_->set(settings::customHeight, customHeight_ ? nlohmann::json(*customHeight_) : nlohmann::json());
    });
}

void AppModel::setCustomTimes(int times)
{
    write(
        customTimes_, times, &AppModel::customTimesChanged, [&] { store_->set(settings::customTimes, customTimes_); });
}

void AppModel::setDetail(Detail detail)
{
    write(detail_, detail, &AppModel::detailChanged,
        [&] { store_->set(settings::detail, std::string(rawValue(detail_))); });
}

void AppModel::setFps(int fps)
{
    write(fps_, fps, &AppModel::fpsChanged, [&] { store_->set(settings::fps, fps_); });
}

void AppModel::setCodec(VideoCodec codec)
{
    write(codec_, codec, &AppModel::codecChanged, [&] { store_->set(settings::codec, std::string(rawValue(codec_))); });
}

void AppModel::setMicrophoneOn(bool on)
{
    write(microphoneOn_, on, &AppModel::microphoneOnChanged, [&] { store_->set(settings::microphone, microphoneOn_); });
    // With the microphone off, a notice about it has no point any more. Resetting the flag lets
    // the person be told again after switching it back on.
    if (!on) {
        clearMicrophoneNotice();
        toldNoMicrophone_ = false;
    }
}

void AppModel::setMicrophoneID(std::optional<std::string> id)
{
    // The rule reads the field and not `id`, which has been moved from by the time it runs.
    write(microphoneID_, std::move(id), &AppModel::microphoneIDChanged, [&] {
        store_->set(settings::microphoneID, microphoneID_ ? nlohmann::json(*microphoneID_) : nlohmann::json());
    });
    // Checked after the write, as microphonePresent() looks for the new choice.
    if (microphonePresent())
        clearMicrophoneNotice();
}

void AppModel::setSystemAudioOn(bool on)
{
    write(systemAudioOn_, on, &AppModel::systemAudioOnChanged, [&] { store_->set(settings::sound, systemAudioOn_); });
}

void AppModel::setCameraOn(bool on)
{
    // Nothing is stored here, unlike the choice of camera. Without a bubble only the field and the
    // signals change.
    write(cameraOn_, on, &AppModel::cameraOnChanged, [&] {
        if (cameraBubble_)
            cameraBubble_->setVisible(cameraOn_, cameraID_);
    });
}

void AppModel::setCameraID(std::optional<std::string> id)
{
    write(cameraID_, std::move(id), &AppModel::cameraIDChanged, [&] {
        store_->set(settings::cameraID, cameraID_ ? nlohmann::json(*cameraID_) : nlohmann::json());
        // Choosing a camera while it is switched off must not bring the bubble up.
        if (cameraOn_ && cameraBubble_)
            cameraBubble_->setVisible(true, cameraID_);
    });
}

void AppModel::setCountdownOn(bool on)
{
    write(countdownOn_, on, &AppModel::countdownOnChanged, [&] { store_->set(settings::countdown, countdownOn_); });
}

void AppModel::setServerURL(std::string url)
{
    // An address that cannot be used is stored as well, so the person finds it as typed;
    // rebuildClient() decides what the queue gets.
    write(serverURL_, std::move(url), &AppModel::serverURLChanged, [&] {
        store_->set(settings::serverURL, serverURL_);
        rebuildClient();
    });
}

void AppModel::setKey(std::string key)
{
    // Without the keyring the token lives in memory only. In both cases the queue is given the new
    // token before keyChanged goes out.
    write(key_, std::move(key), &AppModel::keyChanged, [&] {
        if (dependencies_.keychain)
            Keychain::write(key_);
        rebuildClient();
    });
}

void AppModel::setAccountEmail(std::optional<std::string> email)
{
    write(accountEmail_, std::move(email), &AppModel::accountEmailChanged, [&] {
        store_->set(settings::accountEmail, accountEmail_ ? nlohmann::json(*accountEmail_) : nlohmann::json());
    });
}

void AppModel::setAccountBusy(bool busy)
{
    write(accountBusy_, busy, &AppModel::accountBusyChanged);
}

void AppModel::setBrowserSignIn(std::optional<BrowserSignIn> attempt)
{
    write(browserSignIn_, std::move(attempt), &AppModel::browserSignInChanged);
}

void AppModel::setAccountError(std::optional<std::string> error)
{
    write(accountError_, std::move(error), &AppModel::accountErrorChanged);
}

void AppModel::setPhase(Phase phase)
{
    // leaveTakePhase() runs with the new phase already set and before phaseChanged is sent.
    write(phase_, phase, &AppModel::phaseChanged, [&] { leaveTakePhase(); });
}

void AppModel::setDisplays(std::vector<Display> displays)
{
    write(displays_, std::move(displays), &AppModel::displaysChanged);
}

void AppModel::setMicrophones(std::vector<AudioDevice> microphones)
{
    // Listed before the write: its observers read microphoneMissing().
    microphonesListed_ = true;
    write(microphones_, std::move(microphones), &AppModel::microphonesChanged);
    // A device that has come back ends the notice, and the person can be told anew if it goes
    // missing again.
    if (microphonePresent()) {
        clearMicrophoneNotice();
        toldNoMicrophone_ = false;
    }
}

// Before the first listing an empty list means "not looked yet", so nothing is reported missing
// until then.
bool AppModel::microphoneMissing() const
{
    return microphoneOn_ && microphonesListed_ && microphones_.empty();
}

// Without a chosen device any listed one will do. A chosen one has to be listed itself: if it is
// unplugged while another is there, this is false, and so is microphoneMissing().
bool AppModel::microphonePresent() const
{
    if (!microphoneID_)
        return !microphones_.empty();
    return std::any_of(microphones_.begin(), microphones_.end(),
        [&](const AudioDevice& microphone) { return microphone.id == *microphoneID_; });
}

void AppModel::showMicrophoneNotice(std::string notice)
{
    // The text is remembered so that clearMicrophoneNotice() can tell this notice from any other
    // message.
    microphoneNotice_ = notice;
    setMessage(std::move(notice));
}

void AppModel::clearMicrophoneNotice()
{
    // A message that has replaced the notice in the meantime stays; only the notice itself is
    // taken down.
    if (microphoneNotice_ && message_ == microphoneNotice_)
        setMessage(std::nullopt);
    microphoneNotice_.reset();
}

void AppModel::setCameras(std::vector<CameraDevice> cameras)
{
    write(cameras_, std::move(cameras), &AppModel::camerasChanged);
}

void AppModel::setElapsed(double seconds)
{
    write(elapsed_, seconds, &AppModel::elapsedChanged);
}

void AppModel::setPaused(bool paused)
{
    write(paused_, paused, &AppModel::pausedChanged);
}

void AppModel::setMicLevel(float level)
{
    write(micLevel_, level, &AppModel::micLevelChanged);
}

void AppModel::setSoundLevel(float level)
{
    write(soundLevel_, level, &AppModel::soundLevelChanged);
}

void AppModel::setUpload(UploadStatus status)
{
    write(upload_, std::move(status), &AppModel::uploadChanged);
}

void AppModel::setTake(std::optional<Take> take)
{
    write(take_, std::move(take), &AppModel::takeChanged);
}

void AppModel::setCutOffs(std::vector<CutOffRecording> recordings)
{
    write(cutOffs_, std::move(recordings), &AppModel::cutOffChanged);
}

void AppModel::setMessage(std::optional<std::string> message)
{
    write(message_, std::move(message), &AppModel::messageChanged);
}

void AppModel::setQuitPrompt(std::optional<QuitPrompt> prompt)
{
    write(quitPrompt_, std::move(prompt), &AppModel::quitPromptChanged);
}

void AppModel::setServerCheck(std::optional<std::string> text)
{
    write(serverCheck_, std::move(text), &AppModel::serverCheckChanged);
}

void AppModel::setUpdate(std::optional<UpdateOffer> offer)
{
    write(update_, std::move(offer), &AppModel::updateChanged);
}

// ── Client, status ───────────────────────────────────────────────────────────────────────────

std::optional<CorvandelClient> AppModel::client() const
{
    // Only the address decides whether there is a client. The token may be empty, which is how a
    // signed-out client is made; configured() asks for both.
    if (!isUsableServerURL(serverURL_))
        return std::nullopt;
    return CorvandelClient(serverURL_, key_);
}

bool AppModel::configured() const
{
    return client().has_value() && !key_.empty();
}

// Gives the queue a client that fits the present address and token. Signing out while the address
// is unusable yields the last good address with an empty token.
void AppModel::rebuildClient()
{
    std::optional<CorvandelClient> next = client();
    // With an unusable address the queue keeps its last good address, but never an old token:
    // signing out must take the token away from the uploads too.
    if (!next && queueClient_ && queueClient_->token() != key_)
        next = CorvandelClient(queueClient_->baseUrl(), key_);
    // Either no usable address has been seen yet, or the address is unusable and the token
    // unchanged: the queue keeps what it has and is not started here.
    if (!next)
        return;
    queueClient_ = next;
    queue_->setClient(*next);
    // The start happens once, with the first client; later calls only exchange the client.
    if (!queueStarted_ && dependencies_.startQueue) {
        queueStarted_ = true;
        queue_->start();
    }
}

void AppModel::receiveStatus(const UploadStatus& status)
{
    // Comes first, as stopIfThePlanRefused() reads upload_ and not `status`.
    setUpload(status);
    // The rejected token is recognised by "(401)" in the error text, so a change to that wording
    // has to be made here too. A message already on show is kept, which also stops the notice from
    // being set again with each status.
    if (status.lastError && status.lastError->find("(401)") != std::string::npos && !key_.empty() && !message_)
        setMessage(signedOutNotice);
    const bool recording = phase_.kind == PhaseKind::recording;
    // The person learns of lost segments while it can still be helped, not only at the done card.
    if (recording && !warnedSegmentDrop_ && status.droppedSegments > droppedSegmentsAtBegin_) {
        // One warning is enough while the flag stands. The count is compared with the one at the
        // take's beginning: with 4 dropped before it, the fifth gives the warning. Unlike the
        // notice above, this one replaces a message on show.
        warnedSegmentDrop_ = true;
        setMessage(UploadQueue::bufferFullMessage);
    }
    stopIfTheRecordingWasRefused();
    if (!status.planLimit)
        return;
    if (!message_)
        setMessage(*status.planLimit);
    stopIfThePlanRefused();
}

void AppModel::stopIfTheRecordingWasRefused()
{
    // A create refused for good leaves the recording nowhere to go: every later segment would be
    // given up unsent, so the take ends now. The plan's refusal has its own notice and stop.
    if (phase_.kind != PhaseKind::recording || !take_)
        return;
    // Asks about this take alone, so a loss in another recording does not end it.
    const UploadLoss lost = queue_->lost(take_->id);
    if (!lost.notAtService || lost.reason == UploadLoss::Reason::planLimit)
        return;
    // The service's own words tell the person why; the log keeps which request it refused.
    setMessage(
        "The service refused this recording: " + (lost.serviceReason.empty() ? lost.detail : lost.serviceReason));
    // The stop reason carries the detail and, if there is one, the service's reason after a colon.
    // Without a reason the person is shown the detail.
    stop("refused by the service: " + lost.detail + (lost.serviceReason.empty() ? "" : ": " + lost.serviceReason));
}

// If two refusals had been counted when the take began, a status that still says two lets it run
// on, and a third stops it.
void AppModel::stopIfThePlanRefused()
{
    // A refusal since the take began, not a limit that merely stands: a limit left from before
    // clears only with a successful send, which a full plan never gives.
    if (phase_.kind == PhaseKind::recording && upload_.planLimit && upload_.planLimitRefusals > planRefusalsAtBegin_)
        stop("plan limit: " + *upload_.planLimit);
}

// ── Derived values ───────────────────────────────────────────────────────────────────────────

std::string AppModel::bundledServerURL(const std::string& bundleValue)
{
    // A value that starts with two underscores counts as not set, just like an empty one.
    if (bundleValue.empty() || bundleValue.rfind("__", 0) == 0)
        return loopbackServerURL;
    return bundleValue;
}

// The variable is taken only if the other overload returns it unchanged; an empty value or one
// starting with two underscores falls through to the build's value.
std::string AppModel::bundledServerURL()
{
    // A launcher that started and checked a service of its own names it here (scripts/launch.sh);
    // it takes the place of the build's value.
    if (const char* named = std::getenv(serverURLVariable); named && bundledServerURL(named) == named)
        return named;
    return bundledServerURL(CORVANDEL_SERVER_URL);
}

FrameSize AppModel::frameSize() const
{
    return corvandel::frameSize(sizeChoice_, customWidth_, customHeight_, customTimes_);
}

// Gives the size in points, with the scale, of what the next take would record. The base is the
// primary display, else the first one listed, else Qt's primary screen, else 1920×1080 at scale 2;
// a window or area picked earlier replaces it in its mode.
ScreenRecorder::Geometry AppModel::previewGeometry() const
{
    ScreenRecorder::Geometry base{1920, 1080, 2.0};
    std::optional<Display> display;
    for (const auto& candidate : displays_) {
        if (candidate.primary) {
            display = candidate;
            break;
        }
    }
    if (!display && !displays_.empty())
        display = displays_.front();
    if (display) {
        // Display frames are in pixels: 3840×2160 at scale 2 becomes 1920×1080 points. A scale of
        // 0 or less is replaced before the division.
        const double scale = display->scale > 0 ? display->scale : 2.0;
        base = {display->frame.width / scale, display->frame.height / scale, scale};
    } else if (const QScreen* screen = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
            ? QGuiApplication::primaryScreen()
            : nullptr) {
        // Qt's geometry is already in device-independent units, so it is not divided. The cast
        // above makes sure that there is a GUI application to ask for a screen.
        base = {double(screen->geometry().width()), double(screen->geometry().height()), screen->devicePixelRatio()};
    }

    switch (mode_) {
    case CaptureMode::screen:
        return base;
    case CaptureMode::window:
        // The window's frame is in pixels and is divided by the base display's scale.
        if (lastWindow_)
            return {lastWindow_->frame.width / base.scale, lastWindow_->frame.height / base.scale, base.scale};
        return base;
    case CaptureMode::area:
        if (lastArea_) {
            // An area is already in points and brings its own display's scale, which can differ
            // from the base's.
            const double scale = lastArea_->first.scale > 0 ? lastArea_->first.scale : 2.0;
            return {lastArea_->second.width, lastArea_->second.height, scale};
        }
        return base;
    }
    return base;
}

std::string AppModel::previewSize() const
{
    const auto geometry = previewGeometry();
    const PixelSize size = frameSize().pixels(geometry.pointWidth, geometry.pointHeight, geometry.scale);
    std::string text = std::to_string(size.width) + " × " + std::to_string(size.height);
    // The remark appears when a choice other than native still comes out at the native size, say
    // 1920 × 1080 on a screen of just that size.
    if (sizeChoice_ != SizeChoice::native &&
        FrameSize::native().pixels(geometry.pointWidth, geometry.pointHeight, geometry.scale) == size) {
        // The size is that of what the next take records, as previewGeometry() chose it.
        if (mode_ == CaptureMode::window && lastWindow_)
            text += " — this window's own size";
        else if (mode_ == CaptureMode::area && lastArea_)
            text += " — this area's own size";
        else
            text += " — this screen's own size";
    }
    return text;
}

std::string AppModel::sizeEstimate() const
{
    const auto geometry = previewGeometry();
    const PixelSize size = frameSize().pixels(geometry.pointWidth, geometry.pointHeight, geometry.scale);
    const std::int64_t video = Bitrate::automatic(std::int64_t(size.width) * size.height, fps_, detail_, codec_);
    // Sound is counted once at 128 kbit/s, whether one source is on or both; with neither it adds
    // nothing.
    const std::int64_t audio = systemAudioOn_ || microphoneOn_ ? 128'000 : 0;
    return Bitrate::estimate(video, audio);
}

std::string AppModel::microphoneName() const
{
    // If the chosen microphone is not listed, the first listed name is given instead, so the name
    // can belong to another device than microphoneID_. The plain word is for an empty list.
    if (microphoneID_) {
        for (const auto& microphone : microphones_)
            if (microphone.id == *microphoneID_)
                return microphone.name;
    }
    if (!microphones_.empty())
        return microphones_.front().name;
    return "Microphone";
}

}  // namespace corvandel
