// Quitting, discarding, restarting and the done card's actions.

#include <QCoreApplication>

#include "app/AppModel.h"
#include "app/model/AppModelInternals.h"
#include "app/model/RunningTake.h"

namespace corvandel {

// The phase done keeps quitAfterStop_, because the completion in stop() sets that phase first and
// reads the flag afterwards. Clearing it on done would lose the wish to quit just before it is
// acted on.
void AppModel::leaveTakePhase()
{
    // The quit prompt about a take and the quit after its stop belong to that take only.
    const bool taking = phase_.kind == PhaseKind::recording || phase_.kind == PhaseKind::finishing;
    if (!taking && quitPrompt_ && quitPrompt_->kind == QuitPrompt::Kind::recording)
        setQuitPrompt(std::nullopt);
    if (!taking && phase_.kind != PhaseKind::done)
        quitAfterStop_ = false;
}

void AppModel::terminateSoon()
{
    // The callback runs on a later turn of main_, when the model may be gone, so it holds a weak
    // pointer and locks it before touching anything.
    std::weak_ptr<Alive> weak = alive_;
    main_->async([weak] {
        auto alive = weak.lock();
        if (!alive)
            return;
        if (alive->model->desktop_)
            alive->model->desktop_->terminate();
        else if (QCoreApplication::instance())
            QCoreApplication::quit();
    });
}

// Ends whatever take there is and then runs done. A running take puts done into afterStop_, which
// the completion in stop() empties; a start under way hands it to discard(); with neither, done
// runs before this method returns.
void AppModel::endTakeForQuit(std::function<void()> done)
{
    switch (phase_.kind) {
    case PhaseKind::recording:
        if (!recorder_ || !take_)
            break;
        afterStop_.push_back(std::move(done));
        stop("the program is ending");
        return;
    case PhaseKind::finishing:
        // The stop already under way serves this caller too, so no second one is asked for.
        afterStop_.push_back(std::move(done));
        return;
    default:
        break;
    }
    // Nothing was recorded yet: a start under way or a countdown is dropped.
    if (starting_) {
        discard(std::move(done));
        return;
    }
    cancelCountdown();
    done();
}

void AppModel::requestQuit()
{
    // This comes first so that no take can begin behind the quit prompt. It also leaves the phase
    // ready, so the check below sees only a take that really runs.
    if (phase_.kind == PhaseKind::countdown || starting_)
        cancelCountdown();
    if (phase_.kind == PhaseKind::recording || phase_.kind == PhaseKind::finishing) {
        setQuitPrompt(QuitPrompt::recording());
        return;
    }
    // With no upload waiting there is nothing to ask about and the program ends at once.
    if (upload_.pendingJobs < 1) {
        terminateSoon();
        return;
    }
    setQuitPrompt(QuitPrompt::uploads(upload_.pendingJobs, upload_.memoryBytes + upload_.diskBytes));
}

void AppModel::discard()
{
    discard(std::function<void()>{});
}

// Returns false when there is neither a take nor a start, and then done has not been kept: the
// caller must run it. After true, done runs on main_ once the recorder has stopped, provided the
// model still lives.
bool AppModel::discard(std::function<void()> done)
{
    if (!take_) {
        // A take still starting is thrown away once its start has ended.
        if (!starting_)
            return false;
        // This must come before abandonStart(), which resets starting_. The list stays reachable
        // for finishBegin() through the background task's own pointer.
        if (done)
            starting_->whenAbandoned.push_back(std::move(done));
        abandonStart();
        if (countdownTimer_)
            main_->cancel(countdownTimer_);
        countdownTimer_ = 0;
        pendingTarget_.reset();
        setPhase(Phase::ready());
        return true;
    }

    // A take still recording ends here; one finishing told its ending already.
    if (recorder_)
        runningTake_->announceEnding(take_->id, elapsed_, "discarded");
    auto recorder = std::move(recorder_);
    recorder_.reset();
    if (ticker_)
        main_->cancel(ticker_);
    ticker_ = 0;
    // The id is copied now because setTake(std::nullopt) below clears the take it comes from.
    const std::string id = take_->id;
    setPhase(Phase::ready());
    setTake(std::nullopt);

    std::weak_ptr<Alive> weak = alive_;
    auto main = main_;
    auto running = runningTake_;
    // The work hops from the queue's callback to main_, where the model may be used, then to a
    // background thread for the recorder's stop, and back to main_ for done.
    queue_->discard(id, [weak, main, recorder, running, id, done = std::move(done)] {
        main->async([weak, main, recorder, running, id, done] {
            auto alive = weak.lock();
            if (!alive)
                return;
            alive->model->runInBackground([weak, main, recorder, running, id, done] {
                // Nobody finishes a thrown-away take, also not the program's end.
                running->abandon(id);
                // The recorder is null when the take was finishing or done, since stop() had
                // already moved it out.
                if (recorder) {
                    try {
                        recorder->stop();
                    } catch (const std::exception&) {
                        // A discarded take's stop errors do not matter.
                    }
                }
                main->async([weak, done] {
                    if (weak.lock() && done)
                        done();
                });
            });
        });
    });
    return true;
}

// Throws the take away, then gives the queue five seconds to drain. The bool it answers with is
// ignored, so the program ends either way.
void AppModel::discardAndQuit()
{
    setQuitPrompt(std::nullopt);
    std::weak_ptr<Alive> weak = alive_;
    auto drainThenQuit = [weak] {
        auto alive = weak.lock();
        if (!alive)
            return;
        auto main = alive->model->main_;
        alive->model->queue_->drained(std::chrono::seconds(5), [weak, main](bool) {
            main->async([weak] {
                if (auto alive = weak.lock())
                    alive->model->terminateSoon();
            });
        });
    };
    // False means discard() kept no callback, so it is run here; in either case it is started
    // once.
    if (!discard(drainThenQuit))
        drainThenQuit();
}

void AppModel::saveAndQuit()
{
    setQuitPrompt(std::nullopt);
    // Set before stop() so that its completion finds it. When the take is already finishing,
    // stop() returns at once and the flag is picked up by the stop under way.
    quitAfterStop_ = true;
    stop("save and quit");
}

void AppModel::dismissQuitPrompt()
{
    setQuitPrompt(std::nullopt);
}

// Ends the program without waiting for the uploads that are still pending.
void AppModel::quitNow()
{
    setQuitPrompt(std::nullopt);
    terminateSoon();
}

void AppModel::restart()
{
    if (!take_ || !take_->target)
        return;
    if (phase_.kind != PhaseKind::recording && phase_.kind != PhaseKind::finishing)
        return;
    // A copy is needed, as discard() clears take_ and the target with it.
    const CaptureTarget target = *take_->target;
    discard(std::function<void()>{});
    // discard() has already set the phase to ready and cleared the take, so mayStart() lets this
    // through while the old recorder is still stopping in the background. The countdown applies
    // again if it is on.
    start(target);
}

void AppModel::renameTake(const QString& title)
{
    rename(title.toStdString());
}

void AppModel::rename(const std::string& title)
{
    auto client = this->client();
    if (!take_ || !client)
        return;
    // A title of nothing but spaces and tabs leaves the old one in place.
    const auto first = title.find_first_not_of(" \t");
    if (first == std::string::npos)
        return;
    const auto last = title.find_last_not_of(" \t");
    // For "  Demo " first is 2 and last is 5, so four characters from position 2 remain: "Demo".
    const std::string trimmed = title.substr(first, last - first + 1);

    Take take = *take_;
    take.title = trimmed;
    const std::string id = take.id;
    setTake(std::move(take));
    runInBackground([client = *client, id, trimmed] {
        try {
            client.rename(id, trimmed);
        } catch (const std::exception&) {
            // The new title stays here even when the service refuses it.
        }
    });
}

void AppModel::openEditor()
{
    auto client = this->client();
    // A recording the service refused has no page there.
    if (take_ && !take_->lost.notAtService && client && desktop_)
        desktop_->openURL(client->editorUrl(take_->id));
}

void AppModel::copyLink()
{
    auto client = this->client();
    if (take_ && !take_->lost.notAtService && client && desktop_)
        desktop_->copyToClipboard(client->editorUrl(take_->id));
}

// Drops the first notice and keeps the rest in order, so of three recordings two are still to be
// shown.
void AppModel::dismissCutOff()
{
    if (cutOffs_.empty())
        return;
    setCutOffs(std::vector<CutOffRecording>(cutOffs_.begin() + 1, cutOffs_.end()));
}

void AppModel::openLibrary()
{
    auto client = this->client();
    if (client && desktop_)
        desktop_->openURL(client->libraryUrl());
}

}  // namespace corvandel
