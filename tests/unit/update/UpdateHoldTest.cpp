// A ready installation against the real application model: it waits while any take phase but
// ready and done is under way, and while the phase stays ready on the way to a take: the sources
// refresh before a start, a picker is open, a take is being started.

#include "app/shell/UpdateHold.h"
#include "ModelFixture.h"
#include "ScriptedFramework.h"
#include "app/Updater.h"

#include <QCoreApplication>
#include <QObject>

namespace corvandel::testing {
namespace {

using Phase = AppModel::Phase;

// Pickers that stay open until the test answers for the person.
class OpenPickers final : public Pickers {
public:
    void pickWindow(WindowDone done) override { window = std::move(done); }
    void pickArea(std::vector<Display>, AreaDone done) override { area = std::move(done); }
    bool open() const { return window || area; }
    // The person picks (or cancels, with `chosen` false); the picker closes.
    void answer(bool chosen)
    {
        if (auto done = std::exchange(window, nullptr)) {
            CaptureWindow picked;
            picked.id = 77;
            picked.frame = {10, 10, 320, 240};
            done(chosen ? std::optional(picked) : std::nullopt);
        }
        if (auto done = std::exchange(area, nullptr))
            done(chosen
                    ? std::optional(std::pair(testDisplay(1, {0, 0, 640, 360}, 1.0, true), PointRect{0, 0, 200, 100}))
                    : std::nullopt);
    }
    WindowDone window;
    AreaDone area;
};

class UpdateHold : public ModelTest {
protected:
    static void SetUpTestSuite()
    {
        static int argc = 1;
        static char name[] = "unit_update";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QCoreApplication(argc, argv);
    }

    void TearDown() override
    {
        context_.reset();
        updater_.reset();
    }

    // The updater on a scripted engine, held by `model` as the delegate holds it.
    void holdFor(AppModel& model)
    {
        Updater::Environment environment;
        environment.mainThread = clock_.get();
        environment.makeFramework = [this](UpdateUserDriver& driver, UpdaterDelegate&) {
            engine_ = &driver;
            return std::make_unique<ScriptedFramework>(record_);
        };
        updater_ = std::make_unique<Updater>(environment);
        context_ = std::make_unique<QObject>();
        holdUpdatesDuringTakes(*updater_, model, context_.get());
        settle();
    }

    void readyToRelaunch()
    {
        engine_->readyToRelaunch([this](UpdateChoice choice) { replies_.push_back(choice); });
    }

    // The model's timers and the event loop's queued calls, until nothing is left to run.
    void settle()
    {
        for (int i = 0; i < 5; ++i) {
            clock_->runReady();
            QCoreApplication::processEvents();
        }
    }

    bool installed() const { return replies_ == std::vector<UpdateChoice>{UpdateChoice::install}; }

    // The take records with the installation still held; stopped, it is done and the installation
    // goes ahead.
    void stopRecordingAndExpectTheInstallation(AppModel& model)
    {
        ASSERT_EQ(model.phase(), Phase::recording());
        EXPECT_TRUE(replies_.empty());
        model.record();  // stop
        settle();
        ASSERT_EQ(model.phase(), Phase::done());
        EXPECT_TRUE(installed());
    }

    ScriptedFramework::Record record_;
    UpdateUserDriver* engine_ = nullptr;
    std::unique_ptr<Updater> updater_;
    std::unique_ptr<QObject> context_;
    std::vector<UpdateChoice> replies_;
};

TEST_F(UpdateHold, TheCountdownHoldsItAndTheTakeItBeginsToo)
{
    AppModel& model = signedInModel();
    model.setCountdownOn(true);
    holdFor(model);
    model.choose(CaptureMode::screen);
    settle();
    ASSERT_EQ(model.phase(), Phase::countdown(3));
    readyToRelaunch();
    settle();
    EXPECT_TRUE(replies_.empty());
    EXPECT_EQ(updater_->offer(), UpdateOffer::installing());
    for (int second : {2, 1}) {
        advance(1.0);
        settle();
        ASSERT_EQ(model.phase(), Phase::countdown(second));
        EXPECT_TRUE(replies_.empty()) << second;
    }
    advance(1.0);
    settle();
    stopRecordingAndExpectTheInstallation(model);
}

TEST_F(UpdateHold, ACancelledCountdownLetsItGo)
{
    AppModel& model = signedInModel();
    model.setCountdownOn(true);
    holdFor(model);
    model.choose(CaptureMode::screen);
    settle();
    readyToRelaunch();
    advance(1.5);
    settle();
    EXPECT_TRUE(replies_.empty());
    model.cancelCountdown();
    settle();
    EXPECT_TRUE(installed());
    EXPECT_EQ(service_->made, 0);
}

TEST_F(UpdateHold, TheDisplayChoiceAndTheStartItLeadsToHoldIt)
{
    AppModel& model = signedInModel();
    service_->displays.push_back(testDisplay(2, {640, 0, 800, 600}, 1.0));
    holdFor(model);
    model.choose(CaptureMode::screen);
    settle();
    ASSERT_EQ(model.phase(), Phase::choosingDisplay());
    readyToRelaunch();
    settle();
    EXPECT_TRUE(replies_.empty());

    // Choosing a display makes the phase ready and starts the take in the same step; the start
    // runs while the phase stays ready.
    holdBackground_ = true;
    model.startDisplayWithId(2);
    settle();
    ASSERT_TRUE(model.takeStarting());
    ASSERT_EQ(model.phase(), Phase::ready());
    EXPECT_TRUE(replies_.empty()) << "installed over a take being started";

    holdBackground_ = false;
    runBackground();
    settle();
    stopRecordingAndExpectTheInstallation(model);
}

TEST_F(UpdateHold, AStartWithoutACountdownHoldsItUntilTheStartHasEnded)
{
    AppModel& model = signedInModel();
    holdFor(model);
    holdBackground_ = true;
    model.choose(CaptureMode::screen);
    runBackground();  // the refresh; the start is now held
    settle();
    ASSERT_TRUE(model.takeStarting());
    ASSERT_EQ(model.phase(), Phase::ready());
    readyToRelaunch();
    settle();
    EXPECT_TRUE(replies_.empty());
    // An update found now is declined too, and looked for again afterwards.
    UpdateItem item;
    item.displayVersion = "0.4.0";
    std::vector<UpdateChoice> found;
    engine_->updateFound(item, [&](UpdateChoice choice) { found.push_back(choice); });
    EXPECT_EQ(found, std::vector<UpdateChoice>{UpdateChoice::dismiss});

    // The start fails: the phase is ready again, and the installation goes ahead.
    service_->startFailure = "the display went away";
    holdBackground_ = false;
    runBackground();
    settle();
    EXPECT_FALSE(model.takeStarting());
    EXPECT_EQ(model.phase(), Phase::ready());
    EXPECT_TRUE(installed());
}

// The window or area picker, open while the phase stays ready: the person picks or cancels.
struct PickCase {
    CaptureMode mode;
    bool chosen;
};

void PrintTo(const PickCase& pick, std::ostream* out)
{
    *out << rawValue(pick.mode) << (pick.chosen ? ", chosen" : ", cancelled");
}

class UpdateHoldWhilePicking : public UpdateHold, public ::testing::WithParamInterface<PickCase> { };

TEST_P(UpdateHoldWhilePicking, AnOpenPickerHoldsItAndTheTakeItBeginsToo)
{
    AppModel& model = signedInModel();
    OpenPickers pickers;
    model.setPickers(&pickers);
    holdFor(model);
    model.choose(GetParam().mode);
    settle();
    ASSERT_TRUE(pickers.open());
    ASSERT_EQ(model.phase(), Phase::ready());
    readyToRelaunch();
    settle();
    EXPECT_TRUE(replies_.empty()) << "installed while a picker is open";
    EXPECT_EQ(updater_->offer(), UpdateOffer::installing());

    pickers.answer(GetParam().chosen);
    settle();
    if (GetParam().chosen)
        stopRecordingAndExpectTheInstallation(model);
    else
        EXPECT_TRUE(installed()) << "the picker closed without a take";
}

INSTANTIATE_TEST_SUITE_P(WindowAndArea, UpdateHoldWhilePicking,
    ::testing::Values(PickCase{CaptureMode::window, true}, PickCase{CaptureMode::window, false},
        PickCase{CaptureMode::area, true}, PickCase{CaptureMode::area, false}),
    [](const ::testing::TestParamInfo<PickCase>& info) {
        return std::string(rawValue(info.param.mode)) + (info.param.chosen ? "Chosen" : "Cancelled");
    });

// The refresh of the sources that comes before a start, with or without a display to record.
class UpdateHoldWhileRefreshing : public UpdateHold, public ::testing::WithParamInterface<bool> { };

TEST_P(UpdateHoldWhileRefreshing, TheSourceRefreshBeforeAStartHoldsIt)
{
    const bool displays = GetParam();
    if (!displays)
        service_->displays.clear();
    AppModel& model = signedInModel();
    holdFor(model);
    holdBackground_ = true;
    model.choose(CaptureMode::screen);
    settle();
    ASSERT_FALSE(model.takeStarting());
    ASSERT_EQ(model.phase(), Phase::ready());
    readyToRelaunch();
    settle();
    EXPECT_TRUE(replies_.empty()) << "installed while the sources refresh for a start";

    holdBackground_ = false;
    runBackground();
    settle();
    if (displays) {
        stopRecordingAndExpectTheInstallation(model);
    } else {
        EXPECT_TRUE(model.message()) << "no display: a notice and no take";
        EXPECT_TRUE(installed());
    }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutADisplay, UpdateHoldWhileRefreshing, ::testing::Bool(),
    [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "ATakeFollows" : "NoDisplayAnswers"; });

TEST_F(UpdateHold, ReadyOrDoneWithNothingUnderWayInstallsAtOnce)
{
    AppModel& model = signedInModel();
    holdFor(model);
    readyToRelaunch();
    EXPECT_TRUE(installed());
}

}  // namespace
}  // namespace corvandel::testing
