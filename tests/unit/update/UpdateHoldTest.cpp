// A ready installation against the real application model: it waits while any take phase but
// ready and done is under way, and while a take is being started with its phase still ready.

#include "app/shell/UpdateHold.h"
#include "ModelFixture.h"
#include "ScriptedFramework.h"
#include "app/Updater.h"

#include <QCoreApplication>
#include <QObject>

namespace corvandel::testing {
namespace {

using Phase = AppModel::Phase;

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
    ASSERT_EQ(model.phase(), Phase::recording());
    EXPECT_TRUE(replies_.empty());

    model.record();  // stop
    settle();
    ASSERT_EQ(model.phase(), Phase::done());
    EXPECT_TRUE(installed());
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
    ASSERT_EQ(model.phase(), Phase::recording());
    EXPECT_TRUE(replies_.empty());
    model.record();
    settle();
    ASSERT_EQ(model.phase(), Phase::done());
    EXPECT_TRUE(installed());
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

TEST_F(UpdateHold, ReadyOrDoneWithNothingUnderWayInstallsAtOnce)
{
    AppModel& model = signedInModel();
    holdFor(model);
    readyToRelaunch();
    EXPECT_TRUE(installed());
}

}  // namespace
}  // namespace corvandel::testing
