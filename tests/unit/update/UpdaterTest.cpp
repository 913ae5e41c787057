// The update driver alone: a scripted engine delivers the sixteen steps, the test reads the offers
// the driver presents and the answers it gives.

#include "app/Updater.h"
#include "ManualExecutor.h"
#include "ScriptedFramework.h"
#include "core/Log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

namespace corvandel {
namespace {

using testing::ManualExecutor;
using testing::ScriptedFramework;
using Offer = std::optional<UpdateOffer>;

// One scripted step of a row. Most steps are calls the engine would make into the update driver,
// others are calls the person or the app makes on Updater, and a last few change the surroundings
// that Updater reads. Driver::run turns a step into its call, so a new enumerator needs a case
// there; without one the step would pass silently and the row would test less than it says.
enum class Event {
    userCheck,
    found,
    foundInformationOnly,
    foundInformationOnlyWithoutPage,
    // "In the clear" means the page address begins with http instead of https; the rows expect
    // such a page never to be opened.
    foundInformationOnlyInTheClear,
    foundCannotUpdateItself,
    foundCannotUpdateItselfWithoutPage,
    foundCannotUpdateItselfInTheClear,
    notFound,
    error,
    downloadStarted,
    expected1000,
    received250,
    received900,
    extractionStarted,
    extractionProgress,
    ready,
    installingStep,
    installed,
    dismissInstallation,
    install,
    skip,
    dismiss,
    openInformation,
    // Tells the updater that the app has become idle. It is separate from notBusy because the
    // updater asks for the busy state again at that moment: busy, ready, idle keeps waiting, while
    // busy, ready, notBusy, idle installs.
    idle,
    busy,
    notBusy,
    automaticChecksOff,
};

// Holds one Updater together with everything it talks to and records what comes out: offers,
// replies, opened pages and cancellations. The callbacks capture this, so a Driver has to stay
// where it was built and must not be moved.
class Driver {
public:
    Driver()
    {
        Updater::Environment environment;
        environment.mainThread = &executor;
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        environment.storedFeedURL = [this] { return storedFeed; };
        // Building the Updater calls this, which is how the test gets hold of the two interfaces
        // the engine would use. run dereferences engine without a check, so it relies on this
        // having happened before the constructor ends.
        environment.makeFramework = [this](UpdateUserDriver& driver, UpdaterDelegate& delegate) {
            engine = &driver;
            feedDelegate = &delegate;
            // The framework reports into record, which stays with the test, so starts, settings
            // and background checks can be read after the updater has taken ownership of the
            // framework.
            return std::make_unique<ScriptedFramework>(record);
        };
        updater = std::make_unique<Updater>(environment);
        // Both hooks are assigned once the updater exists, so they hear nothing from its
        // constructor. isBusy reads the flag at the time of the call, which lets a row change it
        // between two steps.
        updater->isBusy = [this] { return busy; };
        updater->present = [this](const Offer& offer) { presented.push_back(offer); };
    }

    // Carries out one step synchronously. Replies are recorded and not acted on, so the engine
    // never moves on by itself: after install, a row has to deliver downloadStarted as its own
    // step.
    void run(Event event)
    {
        switch (event) {
        case Event::userCheck:
            return engine->userCheckStarted([this] { ++checksCancelled; });
        case Event::found:
        case Event::foundInformationOnly:
        case Event::foundInformationOnlyWithoutPage:
        case Event::foundInformationOnlyInTheClear:
        case Event::foundCannotUpdateItself:
        case Event::foundCannotUpdateItselfWithoutPage:
        case Event::foundCannotUpdateItselfInTheClear: {
            UpdateItem item;
            item.displayVersion = "0.4.0";
            item.buildNumber = 40;
            // True for the six kinds other than found, so the cannotUpdateItself kinds carry both
            // flags. Their rows expect foundToInstallAnew, which means that cannotUpdateItself has
            // to win when both are set.
            item.informationOnly = event != Event::found;
            item.cannotUpdateItself = event == Event::foundCannotUpdateItself ||
                event == Event::foundCannotUpdateItselfWithoutPage || event == Event::foundCannotUpdateItselfInTheClear;
            // A plain found item has a page too, yet its rows expect an offer without one and
            // openInformation to open nothing. This shows that the page is left out for a version
            // the app can install.
            item.informationURL = "https://example.invalid/0.4.0";
            if (event == Event::foundInformationOnlyWithoutPage || event == Event::foundCannotUpdateItselfWithoutPage)
                item.informationURL.clear();
            // The address is present but not https. For an information-only item that leaves
            // nothing to offer and the reply is dismiss; for a copy that cannot update itself the
            // offer still appears, with an empty page.
            if (event == Event::foundInformationOnlyInTheClear || event == Event::foundCannotUpdateItselfInTheClear)
                item.informationURL = "http://192.0.2.1/0.4.0.run";
            // Appending keeps the number and order of the answers, so a found update that is
            // answered twice shows up as two entries instead of one overwritten value.
            return engine->updateFound(item, [this](UpdateChoice choice) { foundReplies.push_back(choice); });
        }
        case Event::notFound:
            // Not found, error and installed share this counter, so a test that reads it must know
            // which of them it has run.
            return engine->updateNotFound("newest", [this] { ++acknowledged; });
        case Event::error:
            return engine->updaterError("The download did not complete.", [this] { ++acknowledged; });
        case Event::downloadStarted:
            return engine->downloadStarted([this] { ++cancelled; });
        case Event::expected1000:
            return engine->downloadExpectedLength(1000);
        case Event::received250:
            // Lengths are added up, not replaced: after an announced 1000, a first 250 gives 0.25,
            // and a further 900 makes 1150, which is held at 1.0.
            return engine->downloadReceived(250);
        case Event::received900:
            return engine->downloadReceived(900);
        case Event::extractionStarted:
            return engine->extractionStarted();
        case Event::extractionProgress:
            // The fraction leaves no trace in the expected offer: installing carries no progress,
            // unlike downloading.
            return engine->extractionProgress(0.5);
        case Event::ready:
            return engine->readyToRelaunch([this](UpdateChoice choice) { readyReplies.push_back(choice); });
        case Event::installingStep:
            return engine->installing(false, [] {});
        case Event::installed:
            return engine->installedAndRelaunched(true, [this] { ++acknowledged; });
        case Event::dismissInstallation:
            return engine->dismissInstallation();
        case Event::install:
            return updater->install();
        case Event::skip:
            return updater->skip();
        case Event::dismiss:
            return updater->dismiss();
        case Event::openInformation:
            return updater->openInformation();
        case Event::idle:
            return updater->idle();
        case Event::busy:
            // Changes the answer isBusy gives and calls nothing on the updater, so work that was
            // put off stays put off until an idle step follows.
            busy = true;
            return;
        case Event::notBusy:
            busy = false;
            return;
        case Event::automaticChecksOff:
            // Set after the framework has started. The setting therefore has to be looked up when
            // the updater becomes idle, and a value remembered from the start would fail the row
            // that uses this step.
            record.automaticChecks = false;
            return;
        }
    }

    // executor and record are declared before updater and so are destroyed after it; the updater
    // holds a pointer to the first, and its framework reports into the second.
    ManualExecutor executor;
    ScriptedFramework::Record record;
    UpdateUserDriver* engine = nullptr;
    UpdaterDelegate* feedDelegate = nullptr;
    std::unique_ptr<Updater> updater;
    bool busy = false;
    // Empty until a test fills it, which stands for a feed address that was never stored.
    std::optional<std::string> storedFeed;
    // Holds what present was given, in order. A cleared offer is an entry with no value, which is
    // different from an empty list, where present was never called.
    std::vector<Offer> presented;
    std::vector<std::string> opened;
    std::vector<UpdateChoice> foundReplies, readyReplies;
    int acknowledged = 0;
    // Counts cancelled downloads. The rows expect 1 for a dismiss while the download runs, and 0
    // once extraction has started or an error has arrived.
    int cancelled = 0;
    // Counts cancelled checks, apart from downloads. Dismissing the checking card makes it 1; once
    // the check has found something, found nothing or failed, a dismiss leaves it at 0.
    int checksCancelled = 0;
};

// The steps of one case and the state expected after the last of them. Rows are filled by position
// and may stop early, the rest taking the defaults, so a new field belongs at the end. For
// example, {dismissChoice}, {}, 0, 1 after the offer reads as one found reply, no ready reply, no
// cancelled download and one background check.
struct Row {
    const char* name;
    std::vector<Event> events;
    // The offer after the final step; std::nullopt means that nothing is shown.
    Offer offer;
    // A row that leaves this out expects no answer at all, so "update found" also checks that the
    // engine is kept waiting while the person decides.
    std::vector<UpdateChoice> foundReplies{};
    std::vector<UpdateChoice> readyReplies{};
    int cancelled = 0;
    int backgroundChecks = 0;
    std::vector<std::string> opened{};  // a browser opens only where a row says so
    int checksCancelled = 0;
};

using E = Event;
// These constants must stay above rows: objects at namespace scope in one source file are
// initialised in the order they are written, and rows copies their values.
const auto found = UpdateOffer::found("0.4.0");
const auto page = UpdateOffer::found("0.4.0", "https://example.invalid/0.4.0");
const std::vector<std::string> pageOpened{"https://example.invalid/0.4.0"};
const auto checking = UpdateOffer::checking();
const auto installing = UpdateOffer::installing();
const auto upToDate = UpdateOffer::upToDate();
const auto failed = UpdateOffer::failed("The download did not complete.");
const UpdateChoice skipChoice = UpdateChoice::skip, installChoice = UpdateChoice::install,
                   dismissChoice = UpdateChoice::dismiss;

// Rows compare the end state, so a passing step in the middle needs its own, shorter row. Take
// busy, ready, ready, notBusy, idle, idle: the first ready reply is kept, the second replaces it,
// the first idle answers install and the second finds nothing left. One install reply is expected,
// although the engine asked twice and the app became idle twice.
const Row rows[] = {
    {"the person's check starts", {E::userCheck}, checking},
    {"a check started over a found offer", {E::found, E::userCheck}, checking},
    {"update found", {E::found}, found},
    {"update found during the person's check", {E::userCheck, E::found}, found},
    {"information only: offered with its page", {E::foundInformationOnly}, page},
    {"information only after the person's check: offered too", {E::userCheck, E::foundInformationOnly}, page},
    {"the page opens when the person asks", {E::foundInformationOnly, E::openInformation}, std::nullopt,
        {dismissChoice}, {}, 0, 0, pageOpened},
    {"an information offer skipped", {E::foundInformationOnly, E::skip}, std::nullopt, {skipChoice}},
    {"an information offer dismissed", {E::foundInformationOnly, E::dismiss}, std::nullopt, {dismissChoice}},
    {"information only while busy: declined, looked for again when idle",
        {E::busy, E::foundInformationOnly, E::notBusy, E::idle}, std::nullopt, {dismissChoice}, {}, 0, 1},
    {"information only without a page: nothing shown, dismissed", {E::userCheck, E::foundInformationOnlyWithoutPage},
        std::nullopt, {dismissChoice}},
    {"information only with a page in the clear: nothing shown, dismissed",
        {E::userCheck, E::foundInformationOnlyInTheClear, E::openInformation}, std::nullopt, {dismissChoice}},
    // A copy that cannot update itself says so on either check, with the page when there is one.
    {"cannot update itself: offered with its page", {E::foundCannotUpdateItself},
        UpdateOffer::foundToInstallAnew("0.4.0", "https://example.invalid/0.4.0")},
    {"cannot update itself, without a page: offered all the same",
        {E::userCheck, E::foundCannotUpdateItselfWithoutPage}, UpdateOffer::foundToInstallAnew("0.4.0", "")},
    {"cannot update itself, a page in the clear: offered without it",
        {E::foundCannotUpdateItselfInTheClear, E::openInformation}, UpdateOffer::foundToInstallAnew("0.4.0", "")},
    {"cannot update itself: the page opens when the person asks", {E::foundCannotUpdateItself, E::openInformation},
        std::nullopt, {dismissChoice}, {}, 0, 0, pageOpened},
    {"cannot update itself, skipped", {E::foundCannotUpdateItselfWithoutPage, E::skip}, std::nullopt, {skipChoice}},
    {"cannot update itself while busy: declined, looked for again when idle",
        {E::busy, E::foundCannotUpdateItself, E::notBusy, E::idle}, std::nullopt, {dismissChoice}, {}, 0, 1},
    {"no page to open for an installable version", {E::found, E::openInformation}, found},
    {"no page to open without an offer", {E::openInformation}, std::nullopt},
    {"nothing found after the person's check", {E::userCheck, E::notFound}, upToDate},
    {"nothing found in the background", {E::notFound}, std::nullopt},
    {"nothing found while found is shown", {E::found, E::notFound}, found},
    {"install", {E::found, E::install}, UpdateOffer::downloading(std::nullopt), {installChoice}},
    {"install twice answers once", {E::found, E::install, E::install}, UpdateOffer::downloading(std::nullopt),
        {installChoice}},
    {"install without a found update", {E::userCheck, E::install}, checking},
    {"skip", {E::found, E::skip}, std::nullopt, {skipChoice}},
    {"skip after the answer was given still closes", {E::found, E::install, E::skip}, std::nullopt, {installChoice}},
    {"dismiss", {E::found, E::dismiss}, std::nullopt, {dismissChoice}},
    {"download started", {E::downloadStarted}, UpdateOffer::downloading(std::nullopt)},
    {"a quarter of 1000 bytes", {E::found, E::install, E::downloadStarted, E::expected1000, E::received250},
        UpdateOffer::downloading(0.25), {installChoice}},
    {"more than announced stays at 1",
        {E::found, E::install, E::downloadStarted, E::expected1000, E::received250, E::received900},
        UpdateOffer::downloading(1.0), {installChoice}},
    {"no announced length: no fraction", {E::downloadStarted, E::received250}, UpdateOffer::downloading(std::nullopt)},
    {"a new download starts counting again",
        {E::downloadStarted, E::expected1000, E::received900, E::downloadStarted, E::received250},
        UpdateOffer::downloading(std::nullopt)},
    {"expected length alone changes nothing", {E::downloadStarted, E::expected1000},
        UpdateOffer::downloading(std::nullopt)},
    {"extraction started", {E::downloadStarted, E::extractionStarted}, installing},
    {"extraction progress", {E::extractionProgress}, installing},
    {"ready while idle installs at once", {E::ready}, installing, {}, {installChoice}},
    {"installing step", {E::installingStep}, installing},
    {"installed and relaunched", {E::extractionStarted, E::installed}, std::nullopt},
    {"error while shown", {E::found, E::install, E::downloadStarted, E::error}, failed, {installChoice}},
    {"error while nothing is shown", {E::error}, std::nullopt},
    {"error replaces up to date", {E::userCheck, E::notFound, E::error}, failed},
    {"dismiss installation clears a download", {E::downloadStarted, E::dismissInstallation}, std::nullopt},
    {"dismiss installation keeps failed", {E::userCheck, E::notFound, E::error, E::dismissInstallation}, failed},
    {"dismiss installation keeps up to date", {E::userCheck, E::notFound, E::dismissInstallation}, upToDate},
    {"dismiss installation drops the found answer", {E::found, E::dismissInstallation, E::install}, std::nullopt},
    {"dismiss during a download cancels it", {E::found, E::install, E::downloadStarted, E::dismiss}, std::nullopt,
        {installChoice}, {}, 1},
    {"dismiss after extraction started cancels nothing", {E::downloadStarted, E::extractionStarted, E::dismiss},
        std::nullopt},
    {"an error drops the cancellation", {E::downloadStarted, E::error, E::dismiss}, std::nullopt},
    {"found while busy: declined, nothing shown", {E::busy, E::found}, std::nullopt, {dismissChoice}},
    {"found while busy leaves the offer as it was", {E::userCheck, E::busy, E::found}, checking, {dismissChoice}},
    {"found while busy is looked for again when idle", {E::busy, E::found, E::notBusy, E::idle}, std::nullopt,
        {dismissChoice}, {}, 0, 1},
    {"looked for again only once", {E::busy, E::found, E::notBusy, E::idle, E::idle}, std::nullopt, {dismissChoice}, {},
        0, 1},
    {"not looked for again with automatic checks off", {E::automaticChecksOff, E::busy, E::found, E::notBusy, E::idle},
        std::nullopt, {dismissChoice}, {}, 0, 0},
    {"idle without anything kept", {E::idle}, std::nullopt},
    {"closing the checking card cancels the check", {E::userCheck, E::dismiss}, std::nullopt, {}, {}, 0, 0, {}, 1},
    {"a check that has ended is not cancelled again", {E::userCheck, E::found, E::dismiss}, std::nullopt,
        {dismissChoice}, {}, 0, 0, {}, 0},
    {"nor one that found nothing", {E::userCheck, E::notFound, E::dismiss}, std::nullopt, {}, {}, 0, 0, {}, 0},
    {"nor one that failed", {E::userCheck, E::error, E::dismiss}, std::nullopt, {}, {}, 0, 0, {}, 0},
    {"idle while still busy keeps the relaunch waiting", {E::busy, E::ready, E::idle}, installing},
    {"idle while still busy looks for nothing", {E::busy, E::found, E::idle}, std::nullopt, {dismissChoice}, {}, 0, 0},
    {"ready while busy waits", {E::busy, E::ready}, installing},
    {"ready while busy installs when idle", {E::busy, E::ready, E::notBusy, E::idle}, installing, {}, {installChoice}},
    {"a newer ready reply replaces the kept one", {E::busy, E::ready, E::ready, E::notBusy, E::idle, E::idle},
        installing, {}, {installChoice}},
    {"dismiss installation drops a kept relaunch", {E::busy, E::ready, E::dismissInstallation, E::idle}, std::nullopt},
};

TEST(UpdaterTable, EveryRowEndsInItsOffer)
{
    for (const Row& row : rows) {
        // Adds the row's name to a failure message, which would otherwise point at the same line
        // for the whole table.
        SCOPED_TRACE(row.name);
        // A new Driver for each row, so no offer, kept reply or count carries over and the rows
        // can stand in any order.
        Driver driver;
        for (Event event : row.events)
            driver.run(event);
        // EXPECT lets the remaining checks and rows run after a mismatch. The offer is asked for
        // directly because some rows, such as idle with nothing kept, need never call present.
        EXPECT_EQ(driver.updater->offer(), row.offer);
        EXPECT_EQ(driver.foundReplies, row.foundReplies);
        EXPECT_EQ(driver.readyReplies, row.readyReplies);
        EXPECT_EQ(driver.cancelled, row.cancelled);
        EXPECT_EQ(driver.record.backgroundChecks, row.backgroundChecks);
        EXPECT_EQ(driver.opened, row.opened);
        EXPECT_EQ(driver.checksCancelled, row.checksCancelled);
        // present hears the current offer last, and never the same value twice in a row.
        if (!driver.presented.empty()) {
            // Guarded because back() on an empty vector is undefined.
            EXPECT_EQ(driver.presented.back(), row.offer);
        }
        // Starts at the second entry, so lists of none or one are passed over without a special
        // case.
        for (std::size_t i = 1; i < driver.presented.size(); ++i)
            EXPECT_NE(driver.presented[i], driver.presented[i - 1]);
    }
}

TEST(Updater, StartsTheEngineWithAutomaticDownloadsOff)
{
    Driver driver;
    EXPECT_EQ(driver.record.starts, 1);
    // Compared with an optional that holds false: a setting that was never made would be empty and
    // fail, so the updater has to switch downloads off explicitly.
    EXPECT_EQ(driver.record.automaticDownloads, std::optional<bool>(false));
    EXPECT_EQ(driver.updater->frameworkUpdater() != nullptr, true);
    EXPECT_TRUE(driver.presented.empty());
}

TEST(Updater, AnEngineThatDoesNotStartIsLoggedOnceAndStillServes)
{
    std::vector<std::string> logged;
    // Must be in place before the Updater is built, since the failed start is logged during
    // construction.
    Log::setObserver([&](const std::string&, LogLevel, const std::string& message) { logged.push_back(message); });
    ScriptedFramework::Record record;
    record.startError = "no update feed address is set";
    UpdateUserDriver* engine = nullptr;
    ManualExecutor executor;
    Updater::Environment environment;
    environment.mainThread = &executor;
    // This updater gets no present, isBusy, openURL or storedFeedURL, so the check below also
    // shows that an offer can change with no one listening.
    environment.makeFramework = [&](UpdateUserDriver& driver, UpdaterDelegate&) {
        engine = &driver;
        return std::make_unique<ScriptedFramework>(record);
    };
    Updater updater(environment);
    // Removed at once because the observer writes to a local vector that would be gone when a
    // later test logs.
    Log::setObserver(nullptr);
    // ASSERT stops the test here, as reading logged[0] from an empty list would be undefined.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "Corvandel: the updater did not start \u2014 no update feed address is set");
    EXPECT_NE(updater.frameworkUpdater(), nullptr);
    // The engine interface has to keep working after the failed start: a check still produces the
    // checking offer.
    engine->userCheckStarted([] {});
    EXPECT_EQ(updater.offer(), UpdateOffer::checking());
}

TEST(Updater, PermissionIsAnsweredAtOnceWithChecksOnAndNoProfile)
{
    Driver driver;
    std::optional<std::pair<bool, bool>> answer;
    // The answer has to come before this call returns, because the next line reads it. The order
    // is checks, then profile, and an answer that never came would leave the optional empty and
    // unequal.
    driver.engine->permissionRequested([&](bool checks, bool profile) { answer = {checks, profile}; });
    EXPECT_EQ(answer, std::make_optional(std::make_pair(true, false)));
}

TEST(Updater, FeedAddressComesFromTheStoredDefault)
{
    Driver driver;
    EXPECT_EQ(driver.feedDelegate->feedURL(), std::nullopt);
    // Changed after the updater was built and after a first reading, so the second result shows
    // that the address is looked up on each call and not kept.
    driver.storedFeed = "https://updates.example.invalid/feed.json";
    EXPECT_EQ(driver.feedDelegate->feedURL(), driver.storedFeed);
}

TEST(Updater, UpToDateClearsItselfAfterSixSeconds)
{
    Driver driver;
    driver.run(Event::userCheck);
    driver.run(Event::notFound);
    // The engine gets its acknowledgement straight away and does not wait for the message to
    // clear.
    EXPECT_EQ(driver.acknowledged, 1);
    EXPECT_EQ(driver.updater->offer(), UpdateOffer::upToDate());
    // One millisecond short of the limit, then one more: 5999 + 1 = 6000, which pins the moment
    // from both sides.
    driver.executor.advance(std::chrono::milliseconds(5999));
    EXPECT_EQ(driver.updater->offer(), UpdateOffer::upToDate());
    driver.executor.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(driver.updater->offer(), std::nullopt);
    // Clearing by timer has to reach present as well, or the card would stay on screen although
    // offer() is already empty.
    EXPECT_EQ(driver.presented.back(), std::nullopt);
}

TEST(Updater, ANewCheckWithinSixSecondsIsLeftAloneByTheOldTimer)
{
    Driver driver;
    driver.run(Event::userCheck);
    driver.run(Event::notFound);
    driver.executor.advance(std::chrono::seconds(3));
    driver.run(Event::userCheck);
    // The old timer was due at 6 s and the clock now stands at 3 + 10 = 13 s, so it had its chance
    // to clear the new check's offer.
    driver.executor.advance(std::chrono::seconds(10));
    EXPECT_EQ(driver.updater->offer(), UpdateOffer::checking());

    // A second up-to-date restarts the six seconds from its own moment.
    driver.run(Event::notFound);
    // Counting on from 13 s, this up-to-date would clear at 19 s. The next one comes at 16 s and
    // is due at 22 s.
    driver.executor.advance(std::chrono::seconds(3));
    driver.run(Event::userCheck);
    driver.run(Event::notFound);
    // Now 21 s, past the earlier moment of 19 s, so an old timer still running would already have
    // cleared the offer. The last second reaches 22 s.
    driver.executor.advance(std::chrono::seconds(5));
    EXPECT_EQ(driver.updater->offer(), UpdateOffer::upToDate());
    driver.executor.advance(std::chrono::seconds(1));
    EXPECT_EQ(driver.updater->offer(), std::nullopt);
}

TEST(Updater, TheTimerLeavesAFailedOfferAlone)
{
    Driver driver;
    driver.run(Event::userCheck);
    driver.run(Event::notFound);
    driver.run(Event::error);
    // One second past the moment the up-to-date message would have cleared. The error has replaced
    // it by then and must stay until it is dismissed.
    driver.executor.advance(std::chrono::seconds(7));
    EXPECT_EQ(driver.updater->offer(), UpdateOffer::failed("The download did not complete."));
}

TEST(Updater, TheTimerDiesWithTheUpdater)
{
    Driver driver;
    driver.run(Event::userCheck);
    driver.run(Event::notFound);
    // Leaves updater null, so no further step that calls it may be run on this driver.
    driver.updater.reset();
    // The pending six-second timer must be gone from the executor, since firing it would reach
    // into a destroyed updater.
    EXPECT_EQ(driver.executor.nextTimer(), std::nullopt);
}

TEST(UpdaterVersion, TextFromVersionAndBuild)
{
    EXPECT_EQ(Updater::versionText("0.4.0", "41"), "0.4.0 (41)");
    // Version and build fall back separately, to "dev" and "-", as the next case shows with only
    // the build absent.
    EXPECT_EQ(Updater::versionText(std::nullopt, std::nullopt), "dev (-)");
    EXPECT_EQ(Updater::versionText("0.4.0", std::nullopt), "0.4.0 (-)");
    // Wrapping the first part in std::string makes each + a string concatenation.
    EXPECT_EQ(Updater::version(), std::string(CORVANDEL_TEST_VERSION) + " (" + CORVANDEL_TEST_BUILD + ")");
}

}  // namespace
}  // namespace corvandel
