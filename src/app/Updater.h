#pragma once
// The update driver: takes the update engine's user-driver role, so that every step the engine
// would show arrives here, and turns those steps into one `UpdateOffer` for whoever installs
// `present` (the delegate writes it into the model, whose update card shows it). Downloads start
// only after the person answers install; nothing is offered or installed while `isBusy` answers
// true (a take is under way): such an offer is declined and looked for again, and a ready
// installation waits, until `idle()` finds it no longer busy. A version this copy cannot install
// is offered with its signed page, which opens only through `openInformation()`, the person's
// answer on the card. Closing the card while a check the person asked for runs cancels it.
//
// Threads: main thread only — the engine's callbacks, the delegate's and the card's calls, and
// the up-to-date timer, which runs on the injected main-thread executor.

#include "app/UpdateOffer.h"
#include "core/Executor.h"
#include "core/update/UpdateFramework.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace corvandel {

class Updater final : private UpdateUserDriver, private UpdaterDelegate {
public:
    using FrameworkFactory =
        std::function<std::unique_ptr<UpdateFramework>(UpdateUserDriver& driver, UpdaterDelegate& delegate)>;

    struct Environment {
        Executor* mainThread = nullptr;  // runs the up-to-date timer; outlives the updater
        FrameworkFactory makeFramework;  // makes the engine with this updater as its driver and delegate
        std::function<void(const std::string& url)> openURL;        // a page the person chose to open
        std::function<std::optional<std::string>()> storedFeedURL;  // the user default "CorvandelFeedURL"
    };

    // What the program's shell gives the updater it makes.
    struct ProgramHooks {
        std::function<void(const std::string& url)> openURL;
        // The deferred termination: saves waiting uploads first, then ends the process; the new
        // version starts once it has ended.
        std::function<void()> terminate;
        std::function<std::optional<std::string>()> storedFeedURL;
        // The main thread's executor (the model's); when absent the updater makes its own.
        std::shared_ptr<Executor> mainThread;
    };

    static constexpr double upToDateSeconds = 6.0;
    static constexpr const char* feedURLDefaultsKey = "CorvandelFeedURL";

    explicit Updater(Environment environment);
    ~Updater() override;
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Whether the build names an update feed (CORVANDEL_FEED_URL); only then is an updater made.
    static bool feedConfigured();
    // The updater on the program's own engine: the built-in feed and key, the self-contained folder
    // the program runs from, a main-thread executor on the Qt event loop.
    static std::unique_ptr<Updater> forProgram(ProgramHooks hooks);

    // The Qt event loop as an Executor: async() from any thread, timers from the main thread.
    static std::unique_ptr<Executor> makeMainThreadExecutor();

    // "0.1.0 (7)": the project version (or "dev") and the build number (or "-").
    static std::string version();
    static std::string versionText(
        const std::optional<std::string>& shortVersion, const std::optional<std::string>& build);

    // The engine: automatic-check flag, whether a check can start now, checks.
    UpdateFramework* frameworkUpdater() const { return frameworkUpdater_.get(); }

    std::function<bool()> isBusy = [] { return false; };
    std::function<void(const std::optional<UpdateOffer>&)> present = [](const std::optional<UpdateOffer>&) {};

    const std::optional<UpdateOffer>& offer() const { return offer_; }

    void idle();
    void dismiss();
    void install();
    void skip();
    // The card's answer to a found version that this copy cannot install: opens its page, clears
    // the offer and lets the engine know the version was not installed (dismiss).
    void openInformation();

private:
    Updater(Environment environment, std::shared_ptr<Executor> ownedExecutor);
    void setOffer(const std::optional<UpdateOffer>& offer);

    // UpdateUserDriver
    void permissionRequested(PermissionReply reply) override;
    void userCheckStarted(Cancellation cancel) override;
    void updateFound(const UpdateItem& item, Reply reply) override;
    void releaseNotesLoaded() override { }
    void releaseNotesFailed(const std::string&) override { }
    void updateNotFound(const std::string& description, Acknowledgement ack) override;
    void updaterError(const std::string& description, Acknowledgement ack) override;
    void downloadStarted(Cancellation cancel) override;
    void downloadExpectedLength(std::uint64_t bytes) override;
    void downloadReceived(std::uint64_t bytes) override;
    void extractionStarted() override;
    void extractionProgress(double fraction) override;
    void readyToRelaunch(Reply reply) override;
    void installing(bool applicationTerminated, Cancellation retryTerminate) override;
    void installedAndRelaunched(bool relaunched, Acknowledgement ack) override;
    void dismissInstallation() override;

    // UpdaterDelegate
    std::optional<std::string> feedURL() override;

    std::shared_ptr<Executor> ownedExecutor_;  // the program's; destroyed after the engine
    Environment environment_;
    std::unique_ptr<UpdateFramework> frameworkUpdater_;
    std::optional<UpdateOffer> offer_;
    Reply answer_;
    Cancellation cancelDownload_;
    Cancellation cancelCheck_;  // the running check the person asked for
    Reply pendingRelaunch_;
    bool recheckWhenIdle_ = false;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    Executor::TimerId clearUpToDate_ = 0;
};

}  // namespace corvandel
