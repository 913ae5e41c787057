#pragma once
// The one application model: the person's recording settings and their persistence, the server
// address and account token with the client built from them, the phase of the current take, the
// take itself, the last upload status, the notices of the toolbar and the settings window, and
// every operation of a take and of the account. Views read its properties and call its operations;
// nothing else of the program is reachable from the interface.
//
// Observing: `changed()` fires before any observable field changes (also when the new value equals
// the old one); then the field is stored, its write rule runs, and its own `<field>Changed()`
// fires, followed by `derivedChanged()` (the NOTIFY of the derived values: configured,
// previewSize, sizeEstimate, microphoneName). A write through a QML binding is the same write as a
// C++ setter call. Setters of persisted fields write their key every time, also unchanged.
//
// Record in screen mode records the display under the toolbar: the screen of the top-level window
// whose objectName is "toolbarPanel", else the primary screen.
//
// QML sees simple types: enumerations as their raw texts ("screen", "fhd", "hevc" …), optional
// numbers as 0 when absent, optional texts as "" when absent, lists and records as QVariantList /
// QVariantMap (see each property). The token is not a QML property; `signedIn` is.
//
// Threads: the model is bound to the thread that made it (the main thread): every field is read
// and written and every operation runs there. Slow work (recorder start and stop, the screen
// content query, service requests) runs on background threads and reports back through the main
// executor; such reports are dropped once the model is gone. The upload queue's status reaches the
// model through a lock-guarded sink (model/StatusSink.h) and a main-executor task. The segment
// callback runs on the segment writer's delivery thread and touches only the queue.

#include <QImage>
#include <QObject>
#include <QString>
#include <QVariant>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/DesktopServices.h"
#include "app/Pickers.h"
#include "app/UpdateOffer.h"
#include "app/capture/CaptureTarget.h"
#include "app/capture/Devices.h"
#include "app/capture/ScreenRecorder.h"
#include "core/Executor.h"
#include "core/FrameSize.h"
#include "core/upload/BrowserSignIn.h"
#include "core/upload/CorvandelClient.h"
#include "core/upload/UploadQueue.h"
#include "core/upload/UploadStatus.h"

class QThreadPool;

namespace corvandel {

class Updater;
class RunningTake;
class SettingsStore;
class StatusSink;

class AppModel : public QObject {
    Q_OBJECT

    // Settings (persisted; each write stores its key).
    Q_PROPERTY(QString mode READ modeText WRITE setModeText NOTIFY modeChanged)
    Q_PROPERTY(QString sizeChoice READ sizeChoiceText WRITE setSizeChoiceText NOTIFY sizeChoiceChanged)
    Q_PROPERTY(int customWidth READ customWidthValue WRITE setCustomWidthValue NOTIFY customWidthChanged)
    Q_PROPERTY(int customHeight READ customHeightValue WRITE setCustomHeightValue NOTIFY customHeightChanged)
    Q_PROPERTY(int customTimes READ customTimes WRITE setCustomTimes NOTIFY customTimesChanged)
    Q_PROPERTY(QString detail READ detailText WRITE setDetailText NOTIFY detailChanged)
    Q_PROPERTY(int fps READ fps WRITE setFps NOTIFY fpsChanged)
    Q_PROPERTY(QString codec READ codecText WRITE setCodecText NOTIFY codecChanged)
    Q_PROPERTY(bool microphoneOn READ microphoneOn WRITE setMicrophoneOn NOTIFY microphoneOnChanged)
    Q_PROPERTY(QString microphoneID READ microphoneIDText WRITE setMicrophoneIDText NOTIFY microphoneIDChanged)
    Q_PROPERTY(bool systemAudioOn READ systemAudioOn WRITE setSystemAudioOn NOTIFY systemAudioOnChanged)
    Q_PROPERTY(bool cameraOn READ cameraOn WRITE setCameraOn NOTIFY cameraOnChanged)
    Q_PROPERTY(QString cameraID READ cameraIDText WRITE setCameraIDText NOTIFY cameraIDChanged)
    Q_PROPERTY(bool countdownOn READ countdownOn WRITE setCountdownOn NOTIFY countdownOnChanged)
    Q_PROPERTY(QString serverURL READ serverURLText WRITE setServerURLText NOTIFY serverURLChanged)

    // Account.
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY keyChanged)
    Q_PROPERTY(QString accountEmail READ accountEmailText WRITE setAccountEmailText NOTIFY accountEmailChanged)
    Q_PROPERTY(bool accountBusy READ accountBusy NOTIFY accountBusyChanged)
    Q_PROPERTY(bool waitingForBrowser READ waitingForBrowser NOTIFY browserSignInChanged)
    Q_PROPERTY(QString accountError READ accountErrorText WRITE setAccountErrorText NOTIFY accountErrorChanged)

    // The take.
    Q_PROPERTY(PhaseKind phase READ phaseKind NOTIFY phaseChanged)
    Q_PROPERTY(int countdownSeconds READ countdownSeconds NOTIFY phaseChanged)
    // The phase's case as text ("countdown", "ready", "choosingDisplay", "recording", "finishing",
    // "done"): QML reaches enumeration keys only when they begin with a capital letter.
    Q_PROPERTY(QString phaseName READ phaseName NOTIFY phaseChanged)
    // [{id, name, x, y, width, height (pixels), pointWidth, pointHeight, scale, primary}]
    Q_PROPERTY(QVariantList displays READ displayList NOTIFY displaysChanged)
    // [{id, name}]
    Q_PROPERTY(QVariantList microphones READ microphoneList NOTIFY microphonesChanged)
    Q_PROPERTY(QVariantList cameras READ cameraList NOTIFY camerasChanged)
    Q_PROPERTY(double elapsed READ elapsed NOTIFY elapsedChanged)
    Q_PROPERTY(bool paused READ paused NOTIFY pausedChanged)
    Q_PROPERTY(double micLevel READ micLevel NOTIFY micLevelChanged)
    Q_PROPERTY(double soundLevel READ soundLevel NOTIFY soundLevelChanged)
    // {pendingJobs, memoryBytes, diskBytes, uploadedSegments, uploadedBytes, online, lastError,
    //  droppedSegments, planLimit, bytesPerSecond}; absent texts are "".
    Q_PROPERTY(QVariantMap upload READ uploadMap NOTIFY uploadChanged)
    Q_PROPERTY(bool hasTake READ hasTake NOTIFY takeChanged)
    // {id, title, segments, duration, pending, dropped, hasThumbnail, lostSegments, lostWhole,
    // lostReason (an UploadLoss::Reason), atService (false once the service refused its create),
    // withoutMicrophone}; empty without a take.
    Q_PROPERTY(QVariantMap take READ takeMap NOTIFY takeChanged)
    // The first recording an earlier run cut off with a loss, not yet closed by the person:
    // {id, title, segments, lostSegments, initLost}; empty when there is none.
    Q_PROPERTY(QVariantMap cutOff READ cutOffMap NOTIFY cutOffChanged)
    Q_PROPERTY(QString message READ messageText WRITE setMessageText NOTIFY messageChanged)
    // {kind: "uploads" | "recording", jobs, bytes}; empty when no prompt is shown.
    Q_PROPERTY(QVariantMap quitPrompt READ quitPromptMap NOTIFY quitPromptChanged)
    Q_PROPERTY(QString serverCheck READ serverCheckText WRITE setServerCheckText NOTIFY serverCheckChanged)
    // {kind: "found" | "downloading" | "failed" | "checking" | "installing" | "upToDate", text,
    //  fraction (a number, or null while unknown)}; empty without an offer.
    Q_PROPERTY(QVariantMap update READ updateMap NOTIFY updateChanged)

    // Derived.
    Q_PROPERTY(bool configured READ configured NOTIFY derivedChanged)
    Q_PROPERTY(QString previewSize READ previewSizeText NOTIFY derivedChanged)
    Q_PROPERTY(QString sizeEstimate READ sizeEstimateText NOTIFY derivedChanged)
    Q_PROPERTY(QString microphoneName READ microphoneNameText NOTIFY derivedChanged)
    // The microphone is on and none is connected: a take begun now records without one.
    Q_PROPERTY(bool microphoneMissing READ microphoneMissing NOTIFY derivedChanged)

public:
    enum class PhaseKind { countdown, ready, choosingDisplay, recording, finishing, done };
    Q_ENUM(PhaseKind)

    struct Phase {
        PhaseKind kind = PhaseKind::ready;
        int seconds = 0;  // countdown only: 3, 2, 1

        static Phase countdown(int seconds) { return {PhaseKind::countdown, seconds}; }
        static Phase ready() { return {PhaseKind::ready, 0}; }
        static Phase choosingDisplay() { return {PhaseKind::choosingDisplay, 0}; }
        static Phase recording() { return {PhaseKind::recording, 0}; }
        static Phase finishing() { return {PhaseKind::finishing, 0}; }
        static Phase done() { return {PhaseKind::done, 0}; }
        bool operator==(const Phase& other) const
        {
            return kind == other.kind && (kind != PhaseKind::countdown || seconds == other.seconds);
        }
    };

    // The current or last take.
    struct Take {
        std::string id;  // fixed once made
        std::optional<CaptureTarget> target;
        std::string title;
        int segments = 0;  // media segments written so far
        double durationSeconds = 0;
        QImage thumbnail;  // the last frame; null when there is none
        int pending = 0;   // upload jobs of this take still waiting
        std::int64_t dropped = 0;
        UploadLoss lost;  // what of it will never reach the service, as of the last follow-up poll
        // The microphone was on, but none was connected: the take records without one.
        bool withoutMicrophone = false;
    };

    struct QuitPrompt {
        enum class Kind { uploads, recording };
        Kind kind = Kind::recording;
        std::int64_t jobs = 0;
        std::int64_t bytes = 0;

        static QuitPrompt uploads(std::int64_t jobs, std::int64_t bytes) { return {Kind::uploads, jobs, bytes}; }
        static QuitPrompt recording() { return {Kind::recording, 0, 0}; }
        bool operator==(const QuitPrompt& other) const
        {
            return kind == other.kind && (kind != Kind::uploads || (jobs == other.jobs && bytes == other.bytes));
        }
    };

    using RecorderFactory = std::function<std::shared_ptr<ScreenRecorder>(
        ScreenRecorder::Options options, ScreenRecorder::SegmentHandler onSegment)>;
    // Runs `work` off the main thread; the work reports back through the main executor.
    using Background = std::function<void(std::function<void()> work)>;

    // What the model runs on. Every empty member means the product's choice.
    struct Dependencies {
        std::filesystem::path settingsFile;  // the user defaults; SettingsStore::defaultPath()
        bool keychain = true;                // false: no token is read or written (snapshots)
        std::filesystem::path spool;         // UploadQueue::defaultSpool()
        bool startQueue = true;              // false: the queue is never started (snapshots)
        bool refreshAtStart = true;          // false: no device or display refresh at start
        UploadQueueHooks queueHooks;
        // Timers and main-thread tasks; a Qt executor on the model's thread when null.
        std::shared_ptr<Executor> mainExecutor;
        Background background;                                             // a thread of the model's own pool
        std::shared_ptr<CaptureService> captureService;                    // platformCaptureService()
        RecorderFactory makeRecorder;                                      // a ScreenRecorder on captureService
        std::function<std::vector<AudioDevice>()> listMicrophones;         // Devices::microphones
        std::function<std::vector<CameraDevice>()> listCameras;            // Devices::cameras
        std::function<std::string()> deviceName;                           // the computer's name
        std::function<std::chrono::system_clock::time_point()> wallClock;  // the take's title date
        // The build's CorvandelServerURL; bundledServerURL() when absent.
        std::optional<std::string> bundledServerURL;
    };

    // The snapshot renderer's model: a temporary spool, a queue that never starts, no keychain and
    // no start-up refresh.
    static Dependencies snapshotDependencies(const std::filesystem::path& folder);

    // The program's model: the user's settings, keychain, spool and desktop.
    explicit AppModel(QObject* parent = nullptr);
    explicit AppModel(Dependencies dependencies, QObject* parent = nullptr);
    ~AppModel() override;

    // ── Settings ─────────────────────────────────────────────────────────────────────────────
    CaptureMode mode() const { return mode_; }
    void setMode(CaptureMode mode);
    SizeChoice sizeChoice() const { return sizeChoice_; }
    void setSizeChoice(SizeChoice choice);
    std::optional<int> customWidth() const { return customWidth_; }
    void setCustomWidth(std::optional<int> width);
    std::optional<int> customHeight() const { return customHeight_; }
    void setCustomHeight(std::optional<int> height);
    int customTimes() const { return customTimes_; }
    void setCustomTimes(int times);
    Detail detail() const { return detail_; }
    void setDetail(Detail detail);
    int fps() const { return fps_; }
    void setFps(int fps);
    VideoCodec codec() const { return codec_; }
    void setCodec(VideoCodec codec);
    bool microphoneOn() const { return microphoneOn_; }
    void setMicrophoneOn(bool on);
    std::optional<std::string> microphoneID() const { return microphoneID_; }
    void setMicrophoneID(std::optional<std::string> id);
    bool systemAudioOn() const { return systemAudioOn_; }
    void setSystemAudioOn(bool on);
    bool cameraOn() const { return cameraOn_; }
    void setCameraOn(bool on);
    std::optional<std::string> cameraID() const { return cameraID_; }
    void setCameraID(std::optional<std::string> id);
    bool countdownOn() const { return countdownOn_; }
    void setCountdownOn(bool on);
    const std::string& serverURL() const { return serverURL_; }
    void setServerURL(std::string url);

    // ── Account ──────────────────────────────────────────────────────────────────────────────
    const std::string& key() const { return key_; }
    // Stores the token in the keychain ("" deletes it), then hands a new client to the queue.
    void setKey(std::string key);
    bool signedIn() const { return !key_.empty(); }
    std::optional<std::string> accountEmail() const { return accountEmail_; }
    void setAccountEmail(std::optional<std::string> email);
    bool accountBusy() const { return accountBusy_; }
    void setAccountBusy(bool busy);
    const std::optional<BrowserSignIn>& browserSignIn() const { return browserSignIn_; }
    void setBrowserSignIn(std::optional<BrowserSignIn> attempt);
    bool waitingForBrowser() const { return browserSignIn_.has_value(); }
    std::optional<std::string> accountError() const { return accountError_; }
    void setAccountError(std::optional<std::string> error);

    // ── The take ─────────────────────────────────────────────────────────────────────────────
    Phase phase() const { return phase_; }
    void setPhase(Phase phase);
    PhaseKind phaseKind() const { return phase_.kind; }
    int countdownSeconds() const { return phase_.kind == PhaseKind::countdown ? phase_.seconds : 0; }
    QString phaseName() const;
    const std::vector<Display>& displays() const { return displays_; }
    void setDisplays(std::vector<Display> displays);
    const std::vector<AudioDevice>& microphones() const { return microphones_; }
    void setMicrophones(std::vector<AudioDevice> microphones);
    const std::vector<CameraDevice>& cameras() const { return cameras_; }
    void setCameras(std::vector<CameraDevice> cameras);
    double elapsed() const { return elapsed_; }
    void setElapsed(double seconds);
    bool paused() const { return paused_; }
    void setPaused(bool paused);
    double micLevel() const { return micLevel_; }
    void setMicLevel(float level);
    double soundLevel() const { return soundLevel_; }
    void setSoundLevel(float level);
    const UploadStatus& upload() const { return upload_; }
    void setUpload(UploadStatus status);
    const std::optional<Take>& take() const { return take_; }
    void setTake(std::optional<Take> take);
    bool hasTake() const { return take_.has_value(); }
    std::optional<std::string> message() const { return message_; }
    void setMessage(std::optional<std::string> message);
    const std::optional<QuitPrompt>& quitPrompt() const { return quitPrompt_; }
    void setQuitPrompt(std::optional<QuitPrompt> prompt);
    bool quitAfterStop() const { return quitAfterStop_; }
    void setQuitAfterStop(bool quit) { quitAfterStop_ = quit; }
    std::optional<std::string> serverCheck() const { return serverCheck_; }
    void setServerCheck(std::optional<std::string> text);
    const std::optional<UpdateOffer>& update() const { return update_; }
    void setUpdate(std::optional<UpdateOffer> offer);
    // Recordings an earlier run cut off that lost something, oldest first; the first is shown.
    const std::vector<CutOffRecording>& cutOffs() const { return cutOffs_; }
    void setCutOffs(std::vector<CutOffRecording> recordings);

    // ── Objects the delegate owns and hands in ───────────────────────────────────────────────
    Updater* updater() const { return updater_; }
    void setUpdater(Updater* updater) { updater_ = updater; }
    Pickers* pickers() const { return pickers_; }
    void setPickers(Pickers* pickers) { pickers_ = pickers; }
    DesktopServices* desktop() const { return desktop_; }
    void setDesktop(DesktopServices* desktop) { desktop_ = desktop; }
    CameraBubbleControl* cameraBubble() const { return cameraBubble_; }
    void setCameraBubble(CameraBubbleControl* bubble) { cameraBubble_ = bubble; }

    // The one user-defaults store; views that keep keys of their own ("toolbarAnchor") write
    // through it, since a second store on the same file would erase what this one wrote.
    SettingsStore& settings() { return *store_; }

    // ── Derived values ───────────────────────────────────────────────────────────────────────
    // A client when `serverURL` has a scheme and a host.
    std::optional<CorvandelClient> client() const;
    bool configured() const;
    FrameSize frameSize() const;
    // "1662 × 1080", with " — this screen's own size" when a preset gives the native size (the
    // window's or the area's in those modes once one was picked).
    std::string previewSize() const;
    std::string sizeEstimate() const;
    std::string microphoneName() const;
    bool microphoneMissing() const;
    // The take's codecs text for `codec` with the current sound settings and no encoder at hand.
    std::string defaultCodecsText() const;

    // `bundleValue`, or the local service on loopback when it is empty or begins with "__".
    static std::string bundledServerURL(const std::string& bundleValue);
    // The server address used while the person has stored none of their own: the one that this
    // environment variable names, else the build's CORVANDEL_SERVER_URL.
    static constexpr const char* serverURLVariable = "CORVANDEL_SERVER_URL";
    static std::string bundledServerURL();

    UploadQueue& queue() { return *queue_; }
    // The running take's recorder (pause and the toolbar's levels); null between takes.
    ScreenRecorder* recorder() const { return recorder_.get(); }
    // The running take for those who must end it from any thread (the display going away).
    std::shared_ptr<RunningTake> runningTake() const { return runningTake_; }
    // A take's start is under way; the phase stays as it was until the start has ended.
    bool takeStarting() const { return starting_ != nullptr; }
    // A take's target is being chosen while the phase stays ready: the sources refresh before a
    // start, or the window or area picker is open. choosingTargetChanged() tells when this changes.
    bool choosingTarget() const { return choosingTargets_ > 0; }

    // ── Operations of a take ─────────────────────────────────────────────────────────────────
    // Refreshes microphones, cameras and displays; `done` runs on the main thread afterwards.
    void refreshSources(std::function<void()> done);
    void choose(CaptureMode mode);
    void startDisplay(const Display& display);
    // Ends the take with `reason` (written to the log) while recording.
    void stop(const std::string& reason);
    // Before the program ends: a recording take is stopped so that its last segment is written and
    // its finish job submitted, a take still starting or counting down is dropped. `done` runs on
    // the main thread once that is so (at once when no take runs).
    void endTakeForQuit(std::function<void()> done);
    // The started discard's end is reported through `done` (main thread); false without a take.
    bool discard(std::function<void()> done);
    // Renames the take here and on the service; surrounding spaces and tabs are trimmed.
    void rename(const std::string& title);
    // One of the program's windows is about to appear: a running take leaves it out at once, not
    // at the next periodic refresh a second later.
    void ownWindowShowing();
    // Hands an address opened in the program to the pending sign-in.
    void handleOpen(const std::string& url);
    // Runs `done` (main thread) once the request has ended.
    void signOut(std::function<void()> done);
    void checkServer(std::function<void()> done);

public slots:
    Q_INVOKABLE void refreshSources();
    Q_INVOKABLE void chooseMode(const QString& mode);
    Q_INVOKABLE void record();
    Q_INVOKABLE void startDisplayWithId(quint32 displayId);
    Q_INVOKABLE void cancelCountdown();
    Q_INVOKABLE void closeDone();
    Q_INVOKABLE void beginNow();
    Q_INVOKABLE void togglePause();
    // The person's stop: "stopped by the person".
    Q_INVOKABLE void stopByPerson();
    Q_INVOKABLE void requestQuit();
    Q_INVOKABLE void discard();
    Q_INVOKABLE void discardAndQuit();
    // The quit card's "save and quit": quitAfterStop, then stop with "save and quit".
    Q_INVOKABLE void saveAndQuit();
    Q_INVOKABLE void dismissQuitPrompt();
    // The uploads form's "Quit": the prompt closes and the program ends (waiting uploads are saved).
    Q_INVOKABLE void quitNow();
    Q_INVOKABLE void restart();
    Q_INVOKABLE void renameTake(const QString& title);
    Q_INVOKABLE void openEditor();
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void openLibrary();
    // The cut-off card's cross: the shown recording's notice goes.
    Q_INVOKABLE void dismissCutOff();

    // ── Account operations ───────────────────────────────────────────────────────────────────
    Q_INVOKABLE void signInWithBrowser();
    Q_INVOKABLE void handleOpenURL(const QString& url);
    // The settings window's Cancel: forgets the attempt and the error line.
    Q_INVOKABLE void cancelSignIn();
    Q_INVOKABLE void signOut();
    Q_INVOKABLE void checkServer();

signals:
    // Before any observable field changes.
    void changed();
    // After the matching field was stored and its write rule ran.
    void modeChanged();
    void sizeChoiceChanged();
    void customWidthChanged();
    void customHeightChanged();
    void customTimesChanged();
    void detailChanged();
    void fpsChanged();
    void codecChanged();
    void microphoneOnChanged();
    void microphoneIDChanged();
    void systemAudioOnChanged();
    void cameraOnChanged();
    void cameraIDChanged();
    void countdownOnChanged();
    void serverURLChanged();
    void keyChanged();
    void accountEmailChanged();
    void accountBusyChanged();
    void browserSignInChanged();
    void accountErrorChanged();
    void phaseChanged();
    void displaysChanged();
    void microphonesChanged();
    void camerasChanged();
    void elapsedChanged();
    void pausedChanged();
    void micLevelChanged();
    void soundLevelChanged();
    void uploadChanged();
    void takeChanged();
    void messageChanged();
    void quitPromptChanged();
    void serverCheckChanged();
    void updateChanged();
    void choosingTargetChanged();
    void cutOffChanged();
    // After every field write: the derived values may have changed.
    void derivedChanged();

private:
    struct Alive;
    struct TakeStart;
    struct SegmentTarget;

    // QML-facing forms of the fields.
    QString modeText() const;
    void setModeText(const QString& raw);
    QString sizeChoiceText() const;
    void setSizeChoiceText(const QString& raw);
    int customWidthValue() const { return customWidth_.value_or(0); }
    void setCustomWidthValue(int width);
    int customHeightValue() const { return customHeight_.value_or(0); }
    void setCustomHeightValue(int height);
    QString detailText() const;
    void setDetailText(const QString& raw);
    QString codecText() const;
    void setCodecText(const QString& raw);
    QString microphoneIDText() const;
    void setMicrophoneIDText(const QString& id);
    QString cameraIDText() const;
    void setCameraIDText(const QString& id);
    QString serverURLText() const;
    void setServerURLText(const QString& url);
    QString accountEmailText() const;
    void setAccountEmailText(const QString& email);
    QString accountErrorText() const;
    void setAccountErrorText(const QString& error);
    QVariantList displayList() const;
    QVariantList microphoneList() const;
    QVariantList cameraList() const;
    QVariantMap uploadMap() const;
    QVariantMap takeMap() const;
    QVariantMap cutOffMap() const;
    QString messageText() const;
    void setMessageText(const QString& message);
    QVariantMap quitPromptMap() const;
    QString serverCheckText() const;
    void setServerCheckText(const QString& text);
    QVariantMap updateMap() const;
    QString previewSizeText() const;
    QString sizeEstimateText() const;
    QString microphoneNameText() const;

    // The write of one observable field: changed(), store, rule, own signal, derivedChanged().
    template <class T, class Rule> void write(T& field, T value, void (AppModel::*signal)(), Rule rule);
    template <class T> void write(T& field, T value, void (AppModel::*signal)());

    void rebuildClient();
    void receiveStatus(const UploadStatus& status);
    // The keyring's token when it is of a usable form; else "", with a log line and the
    // signed-out notice.
    std::string readStoredToken();
    void stopIfThePlanRefused();
    void stopIfTheRecordingWasRefused();
    bool ensureConfigured();
    // choose() counts the choices under way (one per refresh and the picker it opens).
    void choosingTargetBegins();
    void choosingTargetEnds();
    // Not while a take records, finishes or starts.
    bool mayStart() const;
    void start(const CaptureTarget& target);
    void begin(const CaptureTarget& target);
    void finishBegin(std::shared_ptr<TakeStart> start, std::optional<std::string> failure);
    std::vector<CaptureWindow> ownWindowsToExclude() const;
    std::optional<Display> toolbarDisplay() const;
    std::optional<Display> windowDisplay(const CaptureTarget& target) const;
    std::string defaultTitle() const;
    std::string codecsText(ScreenRecorder& recorder, bool sound) const;
    // Whether the chosen microphone (or, with none chosen, any) is in the last listed microphones.
    bool microphonePresent() const;
    // A take that could not start: logged, told, and its recording, if queued, thrown away.
    void failStart(const std::optional<std::string>& recordingId, const std::string& reason);
    // Shows a notice caused by a missing microphone; it goes once a microphone is there or off.
    void showMicrophoneNotice(std::string notice);
    void clearMicrophoneNotice();
    ScreenRecorder::Geometry previewGeometry() const;
    void tick();
    // Polls the take's pending jobs and losses every 0.5 s into the done card while it shows
    // (`whenDone` runs when the card goes or the uploads end), and logs how the uploads ended.
    void followUpload(const std::string& recordingId, int segments, std::function<void()> whenDone);
    void logUploadsEnded(const std::string& recordingId, int segments, const UploadLoss& lost);
    void countdownFired();
    void scheduleTick();
    void abandonStart();
    void leaveTakePhase();
    void terminateSoon();
    void runInMain(std::function<void()> task);
    void runInBackground(std::function<void()> work);

    Dependencies dependencies_;
    std::unique_ptr<SettingsStore> store_;
    std::shared_ptr<Executor> main_;
    std::shared_ptr<Alive> alive_;  // tasks hold a weak reference: nothing runs once the model is gone

    CaptureMode mode_ = CaptureMode::screen;
    SizeChoice sizeChoice_ = SizeChoice::fhd;
    std::optional<int> customWidth_ = 1280;
    std::optional<int> customHeight_;
    int customTimes_ = 2;
    Detail detail_ = Detail::balanced;
    int fps_ = 30;
    VideoCodec codec_ = VideoCodec::h264;
    bool microphoneOn_ = true;
    std::optional<std::string> microphoneID_;
    bool systemAudioOn_ = true;
    bool cameraOn_ = false;
    std::optional<std::string> cameraID_;
    bool countdownOn_ = true;
    std::string serverURL_;
    std::string key_;
    std::optional<std::string> accountEmail_;
    bool accountBusy_ = false;
    std::optional<BrowserSignIn> browserSignIn_;
    std::optional<std::string> accountError_;
    Phase phase_;
    std::vector<Display> displays_;
    std::vector<AudioDevice> microphones_;
    bool microphonesListed_ = false;               // microphones_ has been listed at least once
    std::optional<std::string> microphoneNotice_;  // the shown notice whose cause is the microphone
    bool toldNoMicrophone_ = false;                // a take without its missing microphone was told since it went
    std::vector<CameraDevice> cameras_;
    double elapsed_ = 0;
    bool paused_ = false;
    float micLevel_ = 0;
    float soundLevel_ = 0;
    UploadStatus upload_;
    std::optional<Take> take_;
    std::optional<std::string> message_;
    std::optional<QuitPrompt> quitPrompt_;
    bool quitAfterStop_ = false;
    std::optional<std::string> serverCheck_;
    std::optional<UpdateOffer> update_;
    std::vector<CutOffRecording> cutOffs_;

    Updater* updater_ = nullptr;
    Pickers* pickers_ = nullptr;
    DesktopServices* desktop_ = nullptr;
    CameraBubbleControl* cameraBubble_ = nullptr;

    std::shared_ptr<ScreenRecorder> recorder_;
    Executor::TimerId ticker_ = 0;
    Executor::TimerId countdownTimer_ = 0;
    std::optional<CaptureTarget> pendingTarget_;
    std::optional<CaptureWindow> lastWindow_;
    std::optional<std::pair<Display, PointRect>> lastArea_;
    std::shared_ptr<TakeStart> starting_;           // the one take start under way
    int choosingTargets_ = 0;                       // choose() calls whose refresh or picker runs
    std::shared_ptr<SegmentTarget> segmentTarget_;  // the queue as segment callbacks reach it
    int takeFps_ = 30;                              // the frame rate the current take records at
    std::shared_ptr<StatusSink> sink_;
    std::unique_ptr<UploadQueue> queue_;
    std::optional<CorvandelClient> queueClient_;  // the client last handed to the queue
    bool queueStarted_ = false;
    QThreadPool* pool_ = nullptr;  // a child: its destructor waits for background work
    std::int64_t exclusionTicks_ = 0;
    bool warnedDropped_ = false;
    std::shared_ptr<RunningTake> runningTake_;
    std::vector<std::function<void()>> afterStop_;  // told when the stop under way has submitted its finish
    // The queue's counters when the current take began: a plan refusal after it stops the take,
    // also while an older limit still stands; the first dropped segment is told at once.
    std::int64_t planRefusalsAtBegin_ = 0;
    std::int64_t droppedSegmentsAtBegin_ = 0;
    bool warnedSegmentDrop_ = false;
};

}  // namespace corvandel
