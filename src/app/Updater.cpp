/*
 * Carries an update from check to relaunch by holding the engine's callbacks until the person or
 * the end of a take settles them. updateFound() keeps the engine's reply in answer_; install(),
 * skip() or dismiss() moves it out before calling it, so it is answered at most once. setOffer()
 * alone writes offer_ and presents it. What arrives at a busy moment is left in pendingRelaunch_
 * or recheckWhenIdle_ for idle() to take up. forProgram() joins all this to the real engine and
 * the Qt event loop.
 */
#include "app/Updater.h"

#include "core/Log.h"
#include "core/update/UpdateEngine.h"
#include "core/update/UpdateFetch.h"
#include "core/update/UpdateFolder.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#ifndef CORVANDEL_VERSION
#define CORVANDEL_VERSION ""
#endif
#ifndef CORVANDEL_BUILD_NUMBER
#define CORVANDEL_BUILD_NUMBER ""
#endif
#ifndef CORVANDEL_FEED_URL
#define CORVANDEL_FEED_URL ""
#endif
#ifndef CORVANDEL_UPDATE_PUBLIC_KEY
#define CORVANDEL_UPDATE_PUBLIC_KEY ""
#endif

namespace corvandel {

namespace fs = std::filesystem;

namespace {

const Logger& updateLog()
{
    static const Logger logger("update");
    return logger;
}

// The Qt event loop as an Executor. async() may be called from any thread (the engine's worker
// posts here); asyncAfter() and cancel() from the main thread only.
class EventLoopExecutor final : public Executor {
public:
    // Queued even when called on the main thread, so the task runs on a later turn of the loop and
    // not inside the caller.
    void async(Task task) override { QMetaObject::invokeMethod(&context_, std::move(task), Qt::QueuedConnection); }

    TimerId asyncAfter(Clock::duration delay, Task task) override
    {
        // Ids start at 1, which leaves 0 free to mean "no timer", as clearUpToDate_ uses it.
        const TimerId id = nextTimer_++;
        auto* timer = new QTimer(&context_);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, &context_, [this, id, timer, task = std::move(task)] {
            // The entry goes before the task runs, so a task that cancels its own id finds
            // nothing. The timer is still emitting its signal and owns this closure, hence
            // deleteLater() instead of delete.
            timers_.erase(id);
            timer->deleteLater();
            task();
        });
        timers_[id] = timer;
        // The cast drops fractions: 1.9 ms becomes 1 ms.
        timer->start(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
        return id;
    }

    void cancel(TimerId id) override
    {
        auto found = timers_.find(id);
        // An id that has already fired or been cancelled is simply ignored.
        if (found == timers_.end())
            return;
        // Deletion waits for the event loop; stopping first keeps the timer from firing until
        // then.
        found->second->stop();
        found->second->deleteLater();
        timers_.erase(found);
    }

    Clock::time_point now() const override { return Clock::now(); }
    bool isCurrent() const override { return QThread::currentThread() == context_.thread(); }

private:
    QObject context_;  // posted tasks and timers die with it
    std::map<TimerId, QTimer*> timers_;
    TimerId nextTimer_ = 1;
};

std::optional<std::string> nonEmpty(const char* text)
{
    if (!text || !*text)
        return std::nullopt;
    return std::string(text);
}

// The whole text must be a number: "7" gives 7, while "7b" or a value too large for long long
// gives 0. errno is cleared first because strtoll sets it on overflow but does not reset it on
// success.
std::int64_t buildNumber()
{
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(CORVANDEL_BUILD_NUMBER, &end, 10);
    return (errno == 0 && end && *end == '\0') ? value : 0;
}

// A variable that is set but empty counts as unset. Without either one the path is relative to the
// working directory.
fs::path configFolder()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config)
        return fs::path(config) / "corvandel";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".config/corvandel";
}

}  // namespace

Updater::Updater(Environment environment)
    : Updater(std::move(environment), nullptr)
{ }

// The engine receives this object while the constructor still runs. Every member is initialised by
// then, but `present` is still the default that does nothing, so an offer made during start() is
// kept in offer_ without being shown.
Updater::Updater(Environment environment, std::shared_ptr<Executor> ownedExecutor)
    : ownedExecutor_(std::move(ownedExecutor))
    , environment_(std::move(environment))
{
    // Without a factory or an engine the updater stays valid with a null frameworkUpdater(), which
    // idle() and callers have to check.
    if (!environment_.makeFramework)
        return;
    frameworkUpdater_ = environment_.makeFramework(*this, *this);
    if (!frameworkUpdater_)
        return;
    frameworkUpdater_->setAutomaticallyDownloadsUpdates(false);
    if (auto error = frameworkUpdater_->start())
        updateLog().error("Corvandel: the updater did not start \u2014 %s", error->c_str());
}

Updater::~Updater()
{
    if (clearUpToDate_ && environment_.mainThread)
        environment_.mainThread->cancel(clearUpToDate_);
    // The engine may post to the executor until it is gone, so it goes first.
    frameworkUpdater_.reset();
}

bool Updater::feedConfigured()
{
    return nonEmpty(CORVANDEL_FEED_URL).has_value();
}

std::unique_ptr<Executor> Updater::makeMainThreadExecutor()
{
    return std::make_unique<EventLoopExecutor>();
}

std::unique_ptr<Updater> Updater::forProgram(ProgramHooks hooks)
{
    std::shared_ptr<Executor> executor = hooks.mainThread ? hooks.mainThread : makeMainThreadExecutor();
    Environment environment;
    environment.mainThread = executor.get();
    environment.openURL = hooks.openURL;
    environment.storedFeedURL = hooks.storedFeedURL;
    // A plain pointer is enough for the factory: the updater holds the shared one in
    // ownedExecutor_, which outlasts the engine.
    Executor* owner = executor.get();
    environment.makeFramework = [owner, terminate = hooks.terminate](UpdateUserDriver& driver,
                                    UpdaterDelegate& delegate) -> std::unique_ptr<UpdateFramework> {
        UpdateEngine::Config config;
        config.feedURL = CORVANDEL_FEED_URL;
        config.publicKey = CORVANDEL_UPDATE_PUBLIC_KEY;
        config.currentBuild = buildNumber();
        config.stateFile = configFolder() / "updates.json";
        config.terminate = terminate;
        // An installed copy runs as <folder>/bin/corvandel beside the folder's marker.
        std::error_code error;
        // For /opt/corvandel/bin/corvandel the folder becomes /opt/corvandel and the program
        // bin/corvandel. A program in a bin folder without the marker leaves both settings at
        // their defaults, as does a failed lookup, since the error overloads do not throw.
        const fs::path program = fs::read_symlink("/proc/self/exe", error);
        if (!error && program.parent_path().filename() == "bin") {
            const fs::path folder = program.parent_path().parent_path();
            if (fs::exists(folder / kUpdateFolderMarker, error)) {
                config.installedFolder = folder;
                config.program = fs::path("bin") / program.filename();
            }
        }
        return std::make_unique<UpdateEngine>(config, *owner, driver, &delegate);
    };
    // The constructor that takes the executor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<Updater>(new Updater(std::move(environment), std::move(executor)));
}

std::string Updater::versionText(
    const std::optional<std::string>& shortVersion, const std::optional<std::string>& build)
{
    return shortVersion.value_or("dev") + " (" + build.value_or("-") + ")";
}

std::string Updater::version()
{
    return versionText(nonEmpty(CORVANDEL_VERSION), nonEmpty(CORVANDEL_BUILD_NUMBER));
}

void Updater::setOffer(const std::optional<UpdateOffer>& offer)
{
    // Steps that repeat the same offer, such as extraction progress, stop here and do not present
    // it again.
    if (offer == offer_)
        return;
    offer_ = offer;
    if (present)
        present(offer_);
}

void Updater::idle()
{
    // The delegate calls this as the phase settles; a take that began since then holds it again.
    if (isBusy && isBusy())
        return;
    if (pendingRelaunch_) {
        // Moved out and cleared before the call, so that a call back into this object from the
        // reply cannot answer it twice. The explicit nullptr is needed because a moved-from
        // std::function has no specified content.
        Reply reply = std::move(pendingRelaunch_);
        pendingRelaunch_ = nullptr;
        setOffer(UpdateOffer::installing());
        reply(UpdateChoice::install);
        return;
    }
    if (recheckWhenIdle_) {
        // Cleared before the check starts: a version found during a new take sets it again, and
        // clearing it afterwards could lose that request.
        recheckWhenIdle_ = false;
        if (frameworkUpdater_ && frameworkUpdater_->automaticallyChecksForUpdates())
            frameworkUpdater_->checkForUpdatesInBackground();
    }
}

void Updater::dismiss()
{
    // All three are taken out before the first is called, since a reply or cancellation may lead
    // back into dismissInstallation() or another step that changes these members.
    Reply reply = std::move(answer_);
    Cancellation cancel = std::move(cancelDownload_);
    Cancellation cancelCheck = std::move(cancelCheck_);
    answer_ = nullptr;
    cancelDownload_ = nullptr;
    cancelCheck_ = nullptr;
    setOffer(std::nullopt);
    if (reply)
        reply(UpdateChoice::dismiss);
    if (cancel)
        cancel();
    // A check left running would keep every later one from starting until it ends.
    if (cancelCheck)
        cancelCheck();
}

void Updater::install()
{
    Reply reply = std::move(answer_);
    answer_ = nullptr;
    // A second press finds no reply and leaves the offer as it is.
    if (!reply)
        return;
    setOffer(UpdateOffer::downloading(std::nullopt));
    reply(UpdateChoice::install);
}

void Updater::skip()
{
    Reply reply = std::move(answer_);
    answer_ = nullptr;
    setOffer(std::nullopt);
    if (reply)
        reply(UpdateChoice::skip);
}

void Updater::openInformation()
{
    if (!offer_ || offer_->kind != UpdateOffer::Kind::found || offer_->informationURL.empty())
        return;
    // Copied because dismiss() clears offer_, and the address with it.
    const std::string url = offer_->informationURL;
    // Not skipped: the version is offered again at a later check until it is installed or skipped.
    dismiss();
    if (environment_.openURL)
        environment_.openURL(url);
}

void Updater::permissionRequested(PermissionReply reply)
{
    // Answered at once, without putting a question to the person.
    reply(true, false);
}

void Updater::userCheckStarted(Cancellation cancel)
{
    cancelCheck_ = std::move(cancel);
    // This offer also marks the check as one the person asked for; updateNotFound() looks for it.
    setOffer(UpdateOffer::checking());
}

void Updater::updateFound(const UpdateItem& item, Reply reply)
{
    cancelCheck_ = nullptr;
    // A version this copy cannot install is offered on the card like any other, with its page in
    // place of the installation: a browser opens only when the person asks for the page, and
    // only an https page (or one on this computer). A copy that cannot update itself says so
    // also without a page.
    const bool page =
        item.informationOnly && !item.informationURL.empty() && !whyNotUpdateTransport(item.informationURL);
    // With neither a page to open nor an installation to explain, there is nothing to put on the
    // card, so the "checking" offer is removed and the version declined.
    if (item.informationOnly && !page && !item.cannotUpdateItself) {
        setOffer(std::nullopt);
        reply(UpdateChoice::dismiss);
        return;
    }
    if (isBusy && isBusy()) {
        recheckWhenIdle_ = true;
        reply(UpdateChoice::dismiss);
        return;
    }
    // Stored before the offer is presented, so that an answer given from within `present` already
    // finds it.
    answer_ = std::move(reply);
    // Stays empty for an installable version even if the item names a page, because the card takes
    // an address to mean that it cannot be installed.
    const std::string url = page ? item.informationURL : std::string();
    setOffer(item.cannotUpdateItself ? UpdateOffer::foundToInstallAnew(item.displayVersion, url)
                                     : UpdateOffer::found(item.displayVersion, url));
}

void Updater::updateNotFound(const std::string&, Acknowledgement ack)
{
    cancelCheck_ = nullptr;
    // A background check that finds nothing shows no "checking" offer and so passes silently.
    if (offer_ && offer_->kind == UpdateOffer::Kind::checking && environment_.mainThread) {
        setOffer(UpdateOffer::upToDate());
        // A timer left from an earlier result would cut this one short: set at 0 s, it would clear
        // a result shown at 4 s after 2 seconds instead of 6.
        if (clearUpToDate_)
            environment_.mainThread->cancel(clearUpToDate_);
        const auto delay =
            std::chrono::duration_cast<Executor::Clock::duration>(std::chrono::duration<double>(upToDateSeconds));
        // The destructor cancels the timer, so it never fires on a gone updater.
        clearUpToDate_ = environment_.mainThread->asyncAfter(delay, [this] {
            clearUpToDate_ = 0;
            // Another step may have replaced the offer while the timer ran; that newer offer
            // stays.
            if (offer_ && offer_->kind == UpdateOffer::Kind::upToDate)
                setOffer(std::nullopt);
        });
    }
    if (ack)
        ack();
}

void Updater::updaterError(const std::string& description, Acknowledgement ack)
{
    // The engine has given up on this round, so its callbacks are dropped without being called.
    answer_ = nullptr;
    cancelDownload_ = nullptr;
    cancelCheck_ = nullptr;
    // With no offer showing, as in a background check, the error is not presented.
    if (offer_)
        setOffer(UpdateOffer::failed(description));
    if (ack)
        ack();
}

void Updater::downloadStarted(Cancellation cancel)
{
    cancelDownload_ = std::move(cancel);
    // Reset so that a second download does not start with the bytes of the first.
    expected_ = 0;
    received_ = 0;
    setOffer(UpdateOffer::downloading(std::nullopt));
}

void Updater::downloadExpectedLength(std::uint64_t bytes)
{
    expected_ = bytes;
}

void Updater::downloadReceived(std::uint64_t bytes)
{
    // The argument is the size of one piece, not the total. With 1000 expected, pieces of 250 and
    // 500 give 0.25 and then 0.75; a total of 1200 is held at 1.0. An expected length of 0 means
    // unknown and must not reach the division.
    received_ += bytes;
    if (expected_ == 0) {
        setOffer(UpdateOffer::downloading(std::nullopt));
        return;
    }
    const double fraction = std::min(static_cast<double>(received_) / static_cast<double>(expected_), 1.0);
    setOffer(UpdateOffer::downloading(fraction));
}

void Updater::extractionStarted()
{
    // From here on dismiss() has no download left to cancel.
    cancelDownload_ = nullptr;
    setOffer(UpdateOffer::installing());
}

void Updater::extractionProgress(double)
{
    setOffer(UpdateOffer::installing());
}

void Updater::readyToRelaunch(Reply reply)
{
    if (isBusy && isBusy()) {
        // The engine waits for this reply, which idle() sends once the take is over.
        pendingRelaunch_ = std::move(reply);
        setOffer(UpdateOffer::installing());
        return;
    }
    setOffer(UpdateOffer::installing());
    reply(UpdateChoice::install);
}

void Updater::installing(bool, Cancellation)
{
    setOffer(UpdateOffer::installing());
}

void Updater::installedAndRelaunched(bool, Acknowledgement ack)
{
    setOffer(std::nullopt);
    if (ack)
        ack();
}

void Updater::dismissInstallation()
{
    answer_ = nullptr;
    cancelDownload_ = nullptr;
    cancelCheck_ = nullptr;
    pendingRelaunch_ = nullptr;
    // The engine may close its round right after an error or an empty result. Those two offers
    // stay so that they can be read: the failure until it is dismissed or replaced, the other
    // until its timer ends.
    if (offer_ && (offer_->kind == UpdateOffer::Kind::failed || offer_->kind == UpdateOffer::Kind::upToDate))
        return;
    setOffer(std::nullopt);
}

std::optional<std::string> Updater::feedURL()
{
    // Asked anew on each call; nothing is cached here.
    if (environment_.storedFeedURL)
        return environment_.storedFeedURL();
    return std::nullopt;
}

}  // namespace corvandel
