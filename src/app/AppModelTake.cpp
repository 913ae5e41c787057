// The operations of a take: sources, choosing a target, the countdown, beginning, the recording
// tick, pause and stop with the upload follow-up.

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <cinttypes>
#include <ctime>

#include "app/AppModel.h"
#include "app/model/AppModelInternals.h"
#include "app/model/CodecsText.h"
#include "app/model/RunningTake.h"
#include "core/Log.h"

namespace corvandel {

namespace {

// The countdown goes down by one per step, so starting at 3 it lasts about three seconds.
constexpr auto countdownStep = std::chrono::seconds(1);
// tick() counts its calls to space out slower work, so a change here also changes how often
// windows are excluded and the log line is written.
constexpr auto tickInterval = std::chrono::milliseconds(100);

// Gives the shared area of two rectangles, or 0 when they are apart. With x from 0 to 1920 and
// from 1800 to 2200 the shared width is 1920 - 1800 = 120.
std::int64_t overlapArea(const PixelRect& a, const PixelRect& b)
{
    const std::int64_t width = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const std::int64_t height = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Both extents are tested, since two negative ones would multiply to a positive area.
    return width > 0 && height > 0 ? width * height : 0;
}

// The full stop is added here, so the reason should come without one.
std::string captureUnavailableNotice(const std::string& reason)
{
    return "Corvandel cannot record the screen: " + reason + ".";
}

}  // namespace

std::string captureStopReason(const CaptureError& error)
{
    return "capture error: " + std::string(error.what()) + " (" + error.domain() + " " + std::to_string(error.code()) +
        ")";
}

// ── Sources ──────────────────────────────────────────────────────────────────────────────────

void AppModel::refreshSources()
{
    refreshSources({});
}

// Lists the devices on a background thread and applies them on main_. After a failure done still
// runs, so a caller must look at the lists itself; when the model is gone it does not run.
void AppModel::refreshSources(std::function<void()> done)
{
    struct Outcome {
        std::vector<AudioDevice> microphones;
        ShareableContent content;
        std::optional<std::string> failure;
    };
    // Shared between the two threads without a lock: the background task has finished writing
    // before it posts the callback that reads it.
    auto outcome = std::make_shared<Outcome>();
    auto service = dependencies_.captureService;
    auto listMicrophones = dependencies_.listMicrophones;
    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    // The sound server and the X server may be slow to answer: the interface never waits for them.
    runInBackground([outcome, service, listMicrophones, weak, main, done = std::move(done)] {
        outcome->microphones = listMicrophones();
        try {
            const std::string reason = service->unavailableReason();
            // An empty reason means that capture is available; otherwise the content is not asked
            // for at all.
            if (!reason.empty())
                outcome->failure = reason;
            else
                outcome->content = service->shareableContent(true);
            // An answer without displays counts as a failure too, as there would be nothing to
            // record.
            if (!outcome->failure && outcome->content.displays.empty())
                outcome->failure = "the X display does not answer";
        } catch (const std::exception& error) {
            outcome->failure = error.what();
        }
        main->async([outcome, weak, done] {
            auto alive = weak.lock();
            if (!alive)
                return;
            AppModel* model = alive->model;
            model->setMicrophones(std::move(outcome->microphones));
            model->setCameras(model->dependencies_.listCameras());
            // On failure displays_ keeps its earlier value, while microphones and cameras have
            // been renewed already. Success clears whatever message stood before.
            if (outcome->failure) {
                model->setMessage(captureUnavailableNotice(*outcome->failure));
            } else {
                model->setDisplays(std::move(outcome->content.displays));
                model->setMessage(std::nullopt);
            }
            // This runs after the lists are set, because choose() reads displays_ in its callback.
            if (done)
                done();
        });
    });
}

// Finds the display that the toolbar is on, by the screen's name first and by its geometry next.
// When neither matches, or there is no screen, the primary display is taken and then the first in
// the list; only an empty list gives no answer.
std::optional<Display> AppModel::toolbarDisplay() const
{
    if (displays_.empty())
        return std::nullopt;
    const QScreen* screen = nullptr;
    // Screens exist only under a GUI application; a core application (tests, tools) has none.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        for (const QWindow* window : QGuiApplication::topLevelWindows()) {
            if (window->objectName() == QLatin1String("toolbarPanel") && window->screen()) {
                screen = window->screen();
                break;
            }
        }
        if (!screen)
            screen = QGuiApplication::primaryScreen();
    }
    if (screen) {
        // A matching name is preferred, because it needs no conversion between Qt's units and the
        // display's pixels.
        const std::string name = screen->name().toStdString();
        for (const auto& display : displays_)
            if (display.name == name)
                return display;
        const QRect area = screen->geometry();
        // Qt gives the geometry in device-independent units, so it is scaled to pixels: a width of
        // 1280 at a ratio of 1.5 is compared as 1920.
        const double ratio = screen->devicePixelRatio();
        for (const auto& display : displays_) {
            if (display.frame.x == int(area.x() * ratio) && display.frame.y == int(area.y() * ratio) &&
                display.frame.width == int(area.width() * ratio))
                return display;
        }
    }
    for (const auto& display : displays_)
        if (display.primary)
            return display;
    return displays_.front();
}

// Picks the display that shows most of the window. Targets of another kind give no answer.
std::optional<Display> AppModel::windowDisplay(const CaptureTarget& target) const
{
    if (target.kind != CaptureTarget::Kind::window || displays_.empty())
        return std::nullopt;
    // The first display is the starting choice, so a window that overlaps none of them still gets
    // one.
    const Display* best = &displays_.front();
    std::int64_t bestArea = 0;
    for (const auto& display : displays_) {
        const std::int64_t area = overlapArea(display.frame, target.window.frame);
        // Only a larger area replaces the choice, so at a tie the earlier display stays.
        if (area > bestArea) {
            best = &display;
            bestArea = area;
        }
    }
    return *best;
}

std::vector<CaptureWindow> AppModel::ownWindowsToExclude() const
{
    std::vector<CaptureWindow> windows;
    if (!desktop_)
        return windows;
    // Only the id is filled in; the other fields of each window keep their defaults.
    for (const std::uint32_t id : desktop_->ownWindowIds()) {
        CaptureWindow window;
        window.id = id;
        windows.push_back(window);
    }
    return windows;
}

std::string AppModel::defaultTitle() const
{
    const std::time_t now = std::chrono::system_clock::to_time_t(dependencies_.wallClock());
    std::tm parts{};
    localtime_r(&now, &parts);
    // The text needs 27 bytes for a four-digit year: 10 for "Recording ", 10 for the day, 1 space,
    // 5 for the time and the closing zero.
    char text[64];
    std::strftime(text, sizeof text, "Recording %Y-%m-%d %H:%M", &parts);
    return text;
}

// Works from the settings alone, without a recorder, and counts sound as present when either
// source is on.
std::string AppModel::defaultCodecsText() const
{
    return codecs::fixedText(codec_, systemAudioOn_ || microphoneOn_);
}

// The sound flag comes from the caller, because a take may go without its microphone although the
// setting is on.
std::string AppModel::codecsText(ScreenRecorder& recorder, bool sound) const
{
    return codecs::fromParameterSets(codec_, videoParameterSetsOf(recorder), sound);
}

// ── Choosing and the countdown ───────────────────────────────────────────────────────────────

bool AppModel::ensureConfigured()
{
    // False tells the caller to give up; the person has then been sent to the settings already.
    if (configured())
        return true;
    setMessage("Sign in to Corvandel in Settings first.");
    if (desktop_)
        desktop_->showSettings();
    return false;
}

void AppModel::chooseMode(const QString& raw)
{
    // A text that names no mode is ignored.
    if (const auto mode = captureModeFromRaw(raw.toStdString()))
        choose(*mode);
}

void AppModel::choose(CaptureMode mode)
{
    if (phase_.kind == PhaseKind::recording || phase_.kind == PhaseKind::finishing)
        return;
    // This also abandons a start that is under way, so the new choice does not compete with it.
    cancelCountdown();
    closeDone();
    // Set before the sign-in check, so the chosen mode is kept even when the method ends there.
    setMode(mode);
    if (!ensureConfigured())
        return;

    std::weak_ptr<Alive> weak = alive_;
    // Until the start below has begun (or was given up) the phase stays ready; choosingTarget()
    // says meanwhile that a take is on its way.
    choosingTargetBegins();
    // While the model lives, each way out of this callback must lead to one choosingTargetEnds(),
    // directly or through the picker's answer. A missed call would leave the count above zero and
    // choosingTarget() true for good.
    refreshSources([weak, mode] {
        auto alive = weak.lock();
        if (!alive)
            return;
        AppModel* model = alive->model;
        // A take may have begun meanwhile (a shortcut, the Record button): it stays as it is.
        if (!model->mayStart())
            return model->choosingTargetEnds();
        switch (mode) {
        case CaptureMode::screen:
            // Two or more displays make the person choose, a single one starts at once, and with
            // none the choice just ends.
            if (model->displays_.size() >= 2)
                model->setPhase(Phase::choosingDisplay());
            else if (!model->displays_.empty())
                model->start(CaptureTarget::ofDisplay(model->displays_.front()));
            return model->choosingTargetEnds();
        case CaptureMode::window:
            if (!model->pickers_)
                return model->choosingTargetEnds();
            // The picker's answer ends the choice.
            model->pickers_->pickWindow([weak](std::optional<CaptureWindow> window) {
                auto alive = weak.lock();
                if (!alive)
                    return;
                if (window) {
                    // Remembered so that record() can later start the same window without the
                    // picker. An answer without a window leaves the earlier one in place.
                    alive->model->lastWindow_ = *window;
                    emit alive->model->derivedChanged();
                    alive->model->start(CaptureTarget::ofWindow(*window));
                }
                alive->model->choosingTargetEnds();
            });
            return;
        case CaptureMode::area:
            if (!model->pickers_)
                return model->choosingTargetEnds();
            model->pickers_->pickArea(model->displays_, [weak](std::optional<std::pair<Display, PointRect>> area) {
                auto alive = weak.lock();
                if (!alive)
                    return;
                if (area) {
                    // The display is kept along with the rectangle, since both are needed to build
                    // the target again.
                    alive->model->lastArea_ = *area;
                    emit alive->model->derivedChanged();
                    alive->model->start(CaptureTarget::ofArea(area->first, area->second));
                }
                alive->model->choosingTargetEnds();
            });
            return;
        }
    });
}

// Choices may overlap, so they are counted. With two at once the count goes 1, 2, 1, 0 and the
// signal is sent at the first and the last step only.
void AppModel::choosingTargetBegins()
{
    if (++choosingTargets_ == 1)
        emit choosingTargetChanged();
}

void AppModel::choosingTargetEnds()
{
    // The test for a positive count keeps a surplus call from taking it below zero.
    if (choosingTargets_ > 0 && --choosingTargets_ == 0)
        emit choosingTargetChanged();
}

// One action for all phases: it stops a running take, cuts a countdown short, and otherwise starts
// with the target known for the mode or asks for one.
void AppModel::record()
{
    switch (phase_.kind) {
    case PhaseKind::recording:
    case PhaseKind::finishing:
        // While finishing this has no effect, since stop() acts only in the recording phase.
        stop("stopped by the person");
        return;
    case PhaseKind::countdown:
        beginNow();
        return;
    case PhaseKind::ready:
    case PhaseKind::choosingDisplay:
    case PhaseKind::done:
        break;
    }
    if (starting_ || !ensureConfigured())
        return;
    std::optional<CaptureTarget> target;
    switch (mode_) {
    case CaptureMode::screen:
        // Screen mode takes the toolbar's display without asking, whereas choose() asks when there
        // are several.
        if (auto display = toolbarDisplay())
            target = CaptureTarget::ofDisplay(*display);
        break;
    case CaptureMode::window:
        if (lastWindow_)
            target = CaptureTarget::ofWindow(*lastWindow_);
        break;
    case CaptureMode::area:
        if (lastArea_)
            target = CaptureTarget::ofArea(lastArea_->first, lastArea_->second);
        break;
    }
    // No target means that no window or area was picked before, or that no display is listed yet;
    // choose() then refreshes the sources and asks.
    if (target)
        start(*target);
    else
        choose(mode_);
}

void AppModel::startDisplayWithId(quint32 displayId)
{
    // An id that is no longer in the list starts nothing.
    for (const auto& display : displays_) {
        if (display.id == displayId) {
            startDisplay(display);
            return;
        }
    }
}

void AppModel::startDisplay(const Display& display)
{
    // Leaves the choice of display before the start. Without a countdown the phase would otherwise
    // remain there until the recorder has started.
    setPhase(Phase::ready());
    start(CaptureTarget::ofDisplay(display));
}

// A countdown does not forbid a start: start() then replaces the pending target and counts from 3
// again.
bool AppModel::mayStart() const
{
    return !starting_ && phase_.kind != PhaseKind::recording && phase_.kind != PhaseKind::finishing;
}

void AppModel::start(const CaptureTarget& target)
{
    // One take at a time: a second Record while a start is under way does nothing, and a picker or
    // refresh that ends during a take must not replace it (its recorder would be orphaned).
    if (!mayStart())
        return;
    // The target waits here until beginNow() takes it, at once or at the end of the countdown.
    pendingTarget_ = target;
    setTake(std::nullopt);
    if (!countdownOn_) {
        beginNow();
        return;
    }
    setPhase(Phase::countdown(3));
    // A timer left from an earlier countdown would fire beside the new one and make the seconds
    // run twice as fast.
    if (countdownTimer_)
        main_->cancel(countdownTimer_);
    std::weak_ptr<Alive> weak = alive_;
    countdownTimer_ = main_->asyncAfter(countdownStep, [weak] {
        if (auto alive = weak.lock())
            alive->model->countdownFired();
    });
}

void AppModel::countdownFired()
{
    // The timer has fired, so its id is forgotten before anything below could try to cancel it.
    countdownTimer_ = 0;
    if (phase_.kind != PhaseKind::countdown)
        return;
    // From 3 the first firing shows 2, the second shows 1, and the third arrives here with 1 and
    // begins the take.
    if (phase_.seconds <= 1) {
        beginNow();
        return;
    }
    setPhase(Phase::countdown(phase_.seconds - 1));
    std::weak_ptr<Alive> weak = alive_;
    countdownTimer_ = main_->asyncAfter(countdownStep, [weak] {
        if (auto alive = weak.lock())
            alive->model->countdownFired();
    });
}

void AppModel::cancelCountdown()
{
    // A start under way is given up in whatever phase it is. After a countdown the phase still
    // says countdown at this point, so the code below then returns it to ready.
    if (starting_)
        abandonStart();
    if (phase_.kind != PhaseKind::countdown)
        return;
    if (countdownTimer_)
        main_->cancel(countdownTimer_);
    countdownTimer_ = 0;
    pendingTarget_.reset();
    setPhase(Phase::ready());
}

void AppModel::closeDone()
{
    // A running take is never thrown away by closing a card: its recorder would be orphaned.
    if (phase_.kind == PhaseKind::recording || phase_.kind == PhaseKind::finishing)
        return;
    if (phase_.kind == PhaseKind::done || phase_.kind == PhaseKind::choosingDisplay)
        setPhase(Phase::ready());
    // Reached in the ready and countdown phases too, so a leftover take is cleared there as well.
    setTake(std::nullopt);
}

void AppModel::beginNow()
{
    // When record() or start() leads here a countdown timer may still be waiting; it must not fire
    // into the take that now begins.
    if (countdownTimer_)
        main_->cancel(countdownTimer_);
    countdownTimer_ = 0;
    if (starting_)
        return;
    if (!pendingTarget_) {
        setPhase(Phase::ready());
        return;
    }
    const CaptureTarget target = *pendingTarget_;
    // Emptied before begin(), so one choice of target starts one take.
    pendingTarget_.reset();
    begin(target);
}

// ── Beginning ────────────────────────────────────────────────────────────────────────────────

void AppModel::begin(const CaptureTarget& target)
{
    // Shared by starting_ and the background task, so it outlives an abandoned start and can still
    // carry its id, recorder and callbacks to finishBegin().
    auto start = std::make_shared<TakeStart>();
    try {
        start->id = newRecordingId();
    } catch (const std::exception& error) {
        // The secure random source failed; a predictable id would be worse than no take.
        failStart(std::nullopt, error.what());
        return;
    }
    start->target = target;
    // A computer without a microphone still records its screen and sound: the take goes without.
    start->microphoneMissing = microphoneMissing();
    start->microphone = microphoneOn_ && !start->microphoneMissing;

    ScreenRecorder::Options options;
    options.target = target;
    options.systemAudio = systemAudioOn_;
    options.microphone = start->microphone;
    options.microphoneId = microphoneID_;
    options.frameSize = frameSize();
    options.detail = detail_;
    options.fps = fps_;
    options.codec = codec_;
    options.keyframeIntervalSeconds = 4.0;
    options.excluded = ownWindowsToExclude();
    options.audioDisplay = windowDisplay(target);

    // The callback knows the queue and the id only, never the model: segments must not wait for
    // the main thread.
    auto segmentTarget = segmentTarget_;
    // Copied for the callbacks, which must name this take even after the model has moved on to
    // another.
    const std::string id = start->id;
    // The initialization segment goes up as a job of its own; media segments carry their sequence
    // number and duration. The bytes are moved, not copied.
    auto onSegment = [segmentTarget, id](Segment segment) {
        if (segment.isInitialization()) {
            segmentTarget->submit(UploadJob::InitSegment{id}, std::move(segment.data));
        } else {
            const auto* media = segment.media();
            segmentTarget->submit(UploadJob::Segment{id, media->seq, media->durationSeconds}, std::move(segment.data));
        }
    };
    // No create has been queued for this id yet, so a failure here leaves nothing to discard and
    // failStart() gets no id.
    try {
        start->recorder = dependencies_.makeRecorder(std::move(options), std::move(onSegment));
    } catch (const std::exception& error) {
        failStart(std::nullopt, error.what());
        return;
    }
    // From here until finishBegin() or abandonStart(), mayStart() refuses another take.
    starting_ = start;

    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    // The texts are copied out because the error is a reference for this call, while the model may
    // be touched only later on main_. An error that arrives there before finishBegin() has set the
    // take is dropped by the id check.
    start->recorder->setOnError([weak, main, id](const CaptureError& error) {
        const std::string description = error.what();
        const std::string reason = captureStopReason(error);
        main->async([weak, id, description, reason] {
            auto alive = weak.lock();
            // An old recorder's error must not touch a newer take.
            if (!alive || !alive->model->take_ || alive->model->take_->id != id)
                return;
            alive->model->setMessage("Capture stopped: " + description);
            alive->model->stop(reason);
        });
    });

    start->title = defaultTitle();
    // Kept apart from fps_, because tick() must judge dropped frames by the rate this take began
    // with.
    takeFps_ = fps_;
    // The queue's counters are read before the create is queued, so a refusal of this very
    // recording already shows as an increase over these values.
    const UploadStatus before = queue_->current();
    planRefusalsAtBegin_ = before.planLimitRefusals;
    droppedSegmentsAtBegin_ = before.droppedSegments;
    // Queued before the recorder starts, so the create stands ahead of the take's first segment.
    queue_->enqueue(UploadJob::Create{start->id, start->title, start->recorder->width(), start->recorder->height(),
        codecsText(*start->recorder, systemAudioOn_ || start->microphone), fps_});

    // The start may take a while, so it runs off the main thread. A failure travels as text, and
    // finishBegin() is called with or without one.
    runInBackground([weak, main, start] {
        std::optional<std::string> failure;
        try {
            start->recorder->start();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        main->async([weak, start, failure] {
            if (auto alive = weak.lock())
                alive->model->finishBegin(start, failure);
        });
    });
}

// The id is passed once a create has been queued for it; without an id only the phase and the
// message change.
void AppModel::failStart(const std::optional<std::string>& recordingId, const std::string& reason)
{
    Log::capture().error("could not start the take%s%s: %s", recordingId ? " " : "",
        recordingId ? recordingId->c_str() : "", reason.c_str());
    // The service would otherwise keep an empty recording that no take ever filled.
    if (recordingId)
        queue_->discard(*recordingId);
    setPhase(Phase::ready());
    setMessage("Could not start: " + reason);
}

void AppModel::abandonStart()
{
    if (!starting_)
        return;
    // Only a mark is left, as the recorder may be in the middle of its start. finishBegin() sees
    // the mark later and does the cleaning up. It must be set before the pointer is dropped.
    starting_->abandoned = true;
    starting_.reset();
}

void AppModel::finishBegin(std::shared_ptr<TakeStart> start, std::optional<std::string> failure)
{
    // After an abandoned start a newer one may already stand here, and it must not be cleared by
    // the older one's end.
    if (starting_ == start)
        starting_.reset();

    if (start->abandoned) {
        // Cancelled or discarded while starting: the recorder stops, the recording is thrown away.
        auto recorder = start->recorder;
        auto whenAbandoned = std::move(start->whenAbandoned);
        std::weak_ptr<Alive> weak = alive_;
        auto main = main_;
        // The callbacks in whenAbandoned wait for the whole chain: the queue's discard, the
        // recorder's stop on a background thread, and the return to main_.
        queue_->discard(start->id, [weak, main, recorder, failure, whenAbandoned] {
            // On the queue's executor: the stop runs on a background thread of the model's.
            main->async([weak, recorder, failure, whenAbandoned] {
                auto alive = weak.lock();
                if (!alive)
                    return;
                alive->model->runInBackground([weak, main = alive->model->main_, recorder, failure, whenAbandoned] {
                    // A recorder whose start failed is not stopped; the callbacks below run all
                    // the same.
                    if (!failure) {
                        try {
                            recorder->stop();
                        } catch (const std::exception&) { }
                    }
                    main->async([weak, whenAbandoned] {
                        if (!weak.lock())
                            return;
                        for (const auto& done : whenAbandoned)
                            done();
                    });
                });
            });
        });
        if (phase_.kind == PhaseKind::countdown)
            setPhase(Phase::ready());
        return;
    }

    if (failure) {
        // The recorder is dropped.
        failStart(start->id, *failure);
        if (start->microphone) {
            // The microphone may have gone since it was listed: when it has, the notice is its.
            const std::string notice = *message_;
            auto listMicrophones = dependencies_.listMicrophones;
            std::weak_ptr<Alive> weak = alive_;
            auto main = main_;
            runInBackground([listMicrophones, weak, main, notice] {
                auto microphones = listMicrophones();
                main->async([weak, notice, microphones = std::move(microphones)]() mutable {
                    auto alive = weak.lock();
                    if (!alive)
                        return;
                    AppModel* model = alive->model;
                    model->setMicrophones(std::move(microphones));
                    // The text is compared because another message may have replaced this one
                    // while the microphones were listed; only the same message becomes the
                    // microphone's notice.
                    if (!model->microphonePresent() && model->message_ == notice)
                        model->microphoneNotice_ = notice;
                });
            });
        }
        return;
    }

    // From here the model holds the recorder, and tick(), togglePause() and stop() work on it
    // until stop() or discard() moves it out.
    recorder_ = start->recorder;
    runningTake_->begin(start->id, start->recorder);
    Take take;
    take.id = start->id;
    take.target = start->target;
    take.title = start->title;
    take.withoutMicrophone = start->microphoneMissing;
    setTake(std::move(take));
    // Both warnings are armed again, so each take can give its own.
    warnedDropped_ = false;
    warnedSegmentDrop_ = false;
    setElapsed(0);
    setPaused(false);
    setPhase(Phase::recording());
    setMessage(std::nullopt);
    if (start->microphoneMissing) {
        Log::capture().notice("take %s records without a microphone: none is connected", start->id.c_str());
        // The log line is written for each such take, the notice only while this flag is still
        // unset.
        if (!toldNoMicrophone_) {
            toldNoMicrophone_ = true;
            showMicrophoneNotice("No microphone is connected — this take records without one.");
        }
    }
    scheduleTick();
    // The service or the plan may have refused the create while the recorder started.
    stopIfTheRecordingWasRefused();
    stopIfThePlanRefused();
}

// ── Recording ────────────────────────────────────────────────────────────────────────────────

void AppModel::scheduleTick()
{
    std::weak_ptr<Alive> weak = alive_;
    ticker_ = main_->asyncAfter(tickInterval, [weak] {
        auto alive = weak.lock();
        if (!alive)
            return;
        // Cleared before tick() runs, so that the check below can tell whether a new timer was set
        // meanwhile.
        alive->model->ticker_ = 0;
        alive->model->tick();
        // The timer fires once and is set again here. The chain ends when the recorder is gone or
        // the phase has changed; a pause does not end it.
        if (alive->model->recorder_ && !alive->model->ticker_ && alive->model->phase_.kind == PhaseKind::recording)
            alive->model->scheduleTick();
    });
}

// Excludes a newly shown window at once instead of leaving it in the picture until the next
// periodic refresh in tick().
void AppModel::ownWindowShowing()
{
    if (recorder_)
        recorder_->exclude(ownWindowsToExclude());
}

void AppModel::tick()
{
    if (!recorder_)
        return;
    exclusionTicks_ += 1;
    // Every tenth tick, about once a second, the program's own windows are listed again, since
    // they may have come or gone.
    if (exclusionTicks_ % 10 == 0)
        recorder_->exclude(ownWindowsToExclude());

    SegmentWriter& writer = recorder_->writer();
    setElapsed(writer.elapsedSeconds());
    const std::int64_t dropped = writer.droppedFrames();

    // 300 ticks of 100 ms make one log line about every 30 seconds.
    if (exclusionTicks_ % 300 == 0) {
        Log::upload().info("at %.*f s: %" PRId64 " waiting, %" PRId64 " B buffered, %" PRId64 " B/s, %" PRId64
                           " frames dropped, %" PRId64 " segments dropped",
            0, elapsed_, upload_.pendingJobs, upload_.memoryBytes + upload_.diskBytes,
            std::int64_t(upload_.bytesPerSecond), dropped, upload_.droppedSegments);
    }

    // There may be no mixer, and the levels then read zero.
    AudioMixer* mixer = recorder_->mixer();
    setMicLevel(mixer ? mixer->level(AudioMixer::Source::microphone) : 0.0f);
    setSoundLevel(mixer ? mixer->level(AudioMixer::Source::system) : 0.0f);

    if (take_) {
        // The take is changed as a copy and handed to setTake(), so the new count goes the same
        // way as every other change here.
        Take take = *take_;
        take.segments = writer.segmentCount();
        setTake(std::move(take));
    }

    // The take's own frame rate: the setting may have changed since the take began.
    if (!warnedDropped_ && elapsed_ > 3.0 && double(dropped) > takeFps_ * elapsed_ * 0.02) {
        warnedDropped_ = true;
        setMessage("Dropping frames at " + std::to_string(takeFps_) +
            " fps — 30 fps, or a smaller size, will record cleanly.");
    }
}

void AppModel::togglePause()
{
    if (phase_.kind != PhaseKind::recording || !recorder_)
        return;
    setPaused(!paused_);
    // paused_ holds the new value by now, so the recorder follows what the interface shows.
    recorder_->setPaused(paused_);
}

void AppModel::stopByPerson()
{
    stop("stopped by the person");
}

// Ends the running take: the phase turns to finishing at once, the recorder stops in the
// background, and a callback on main_ then shows the done card, quits, or reports the failure. A
// second call finds another phase and does nothing.
void AppModel::stop(const std::string& reason)
{
    if (phase_.kind != PhaseKind::recording || !recorder_ || !take_)
        return;
    runningTake_->announceEnding(take_->id, elapsed_, reason);
    setPhase(Phase::finishing());
    if (ticker_)
        main_->cancel(ticker_);
    ticker_ = 0;

    // The thumbnail and the dropped frames are read now, while the recorder is still at hand; the
    // callback completes this copy and makes it the take.
    Take copy = *take_;
    copy.thumbnail = recorder_->snapshot();
    copy.dropped = recorder_->writer().droppedFrames();
    // The stop task owns the recorder from here: a discard while finishing must not stop it again.
    auto recorder = std::move(recorder_);
    recorder_.reset();

    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    auto running = runningTake_;
    runInBackground([weak, main, recorder, copy, running] {
        // Stops the recorder and submits the finish from here: the program's end must not depend
        // on the main thread turning again.
        const RunningTake::Outcome outcome = running->finish(copy.id);
        main->async([weak, recorder, copy, outcome]() mutable {
            auto alive = weak.lock();
            if (!alive)
                return;
            AppModel* model = alive->model;
            // Those waiting are told before the checks below, so they also hear of a stop that
            // failed or whose take was discarded. The list is emptied first, so a callback may add
            // to it without disturbing this loop.
            for (auto& told : std::exchange(model->afterStop_, {}))
                told();
            // Only the take this stop belongs to, and only while it is still finishing (a discard
            // meanwhile leaves it thrown away: no done card).
            if (model->phase_.kind != PhaseKind::finishing || !model->take_ || model->take_->id != copy.id)
                return;
            const std::optional<int> count = outcome.segments;
            // No segment count means that the finish failed. The phase goes back to ready without
            // a done card, and quitAfterStop_ is not acted on here.
            if (!count) {
                model->setMessage("The recording ended with an error: " + outcome.failure);
                model->setPhase(Phase::ready());
                model->setPaused(false);
                return;
            }
            const std::string id = copy.id;
            copy.segments = *count;
            // The ticker was cancelled at the stop, so this is the time that the last tick stored.
            copy.durationSeconds = model->elapsed_;
            model->setTake(std::move(copy));
            model->setPhase(Phase::done());

            if (model->quitAfterStop_) {
                auto main = model->main_;
                // The uploads get eight seconds to drain, and the program ends whichever answer
                // comes. The card's upload figures are not followed in this case.
                model->queue_->drained(std::chrono::seconds(8), [weak, main](bool) {
                    main->async([weak] {
                        if (auto alive = weak.lock())
                            alive->model->terminateSoon();
                    });
                });
                return;
            }
            // The callback holds the recorder until the uploads end or the card goes, and then
            // lets it go.
            model->followUpload(id, *count, [weak, id, recorder]() mutable {
                recorder.reset();
                auto alive = weak.lock();
                // A newer take keeps its own pause state.
                if (alive && !alive->model->recorder_ && !alive->model->starting_)
                    alive->model->setPaused(false);
            });
        });
    });
}

// Polls the queue for one recording and calls itself again until nothing is pending. While the
// done card shows this recording, its take gets the current figures.
void AppModel::followUpload(const std::string& recordingId, int segments, std::function<void()> whenDone)
{
    // The card's part ends when the card goes; the watch goes on until the take's uploads end, so
    // that the log tells how they ended.
    const bool shown = phase_.kind == PhaseKind::done && take_ && take_->id == recordingId;
    // The exchange leaves the callback empty, so the later rounds, which run for the log only, do
    // not call it a second time.
    if (!shown && whenDone)
        std::exchange(whenDone, nullptr)();
    const int pending = queue_->pending(recordingId);
    const UploadLoss lost = queue_->lost(recordingId);
    if (shown) {
        Take take = *take_;
        take.pending = pending;
        take.lost = lost;
        setTake(std::move(take));
    }
    // The watch ends here, with one log line and the callback if it has not run yet.
    if (pending == 0) {
        logUploadsEnded(recordingId, segments, lost);
        if (whenDone)
            whenDone();
        return;
    }
    std::weak_ptr<Alive> weak = alive_;
    // The next look comes half a second later. The timer is not kept for cancelling; the weak
    // pointer ends the watch when the model goes.
    main_->asyncAfter(std::chrono::milliseconds(500), [weak, recordingId, segments, whenDone] {
        if (auto alive = weak.lock())
            alive->model->followUpload(recordingId, segments, whenDone);
    });
}

void AppModel::logUploadsEnded(const std::string& recordingId, int segments, const UploadLoss& lost)
{
    const char* why = lossReasonText(lost.reason);
    // Tested before the segment count, because a recording that is missing as a whole is the
    // graver outcome and needs no count. Otherwise any lost segment is an error, such as 2 of 40,
    // and none lost is logged as information.
    if (lost.wholeRecording)
        Log::upload().error("recording %s: uploads ended; it did not reach the service: %s (%s)", recordingId.c_str(),
            why, lost.detail.c_str());
    else if (lost.segments > 0)
        Log::upload().error("recording %s: uploads ended; %lld of %d segments did not reach the service: %s (%s)",
            recordingId.c_str(), static_cast<long long>(lost.segments), segments, why, lost.detail.c_str());
    else
        Log::upload().info(
            "recording %s: uploads ended; all %d segments reached the service", recordingId.c_str(), segments);
}

}  // namespace corvandel
