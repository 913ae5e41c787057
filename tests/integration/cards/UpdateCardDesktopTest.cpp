/*
 * Runs the update card against a real Updater whose engine is scripted. What the test calls on the
 * engine passes through the Updater to present, which puts the offer in the model, and the card
 * shows it once the harness has settled. Clicks take the way back: from the card to the Updater
 * and on to the engine's reply or its record. So present and setUpdater have to be in place before
 * the first engine call. The last test needs no Updater and sets offers on the model directly.
 */
#include <QQuickItem>
#include <gtest/gtest.h>

#include "../../unit/update/ScriptedFramework.h"
#include "ToolbarHarness.h"
#include "app/Updater.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

// A missing item gives "(none)", so a failed lookup shows up as a readable mismatch, and a test
// can also expect a pill to be absent.
std::string text(QQuickItem* item)
{
    return item ? item->property("text").toString().toStdString() : std::string("(none)");
}

}  // namespace

TEST(UpdateCard, PillsAnswerTheUpdaterAndTheCardFollowsItsOffer)
{
    ToolbarHarness harness;
    ScriptedFramework::Record record;
    UpdateUserDriver* engine = nullptr;
    // The factory passes out the driver it is given, which lets the test speak as the engine. The
    // assertion on engine below relies on the factory running inside the constructor.
    Updater updater({nullptr,
        [&](UpdateUserDriver& driver, UpdaterDelegate&) {
            engine = &driver;
            return std::make_unique<ScriptedFramework>(record);
        },
        {}, {}});
    updater.present = [&](const std::optional<UpdateOffer>& offer) { harness.model().setUpdate(offer); };
    harness.model().setUpdater(&updater);
    ASSERT_TRUE(engine);

    std::vector<UpdateChoice> answers;
    UpdateItem item;
    item.displayVersion = "0.4.0";
    // The reply is only stored in answers when a pill or the cross is clicked, not during this
    // call.
    engine->updateFound(item, [&](UpdateChoice choice) { answers.push_back(choice); });
    harness.settle();
    ASSERT_TRUE(harness.item("updateCard"));
    EXPECT_EQ(text(harness.item("updateCard", "title")), "Corvandel 0.4.0 is available");
    EXPECT_EQ(text(harness.item("pill0")), "Skip this version");
    EXPECT_TRUE(harness.item("updateCard", "cross"));

    harness.click("pill1");  // Install & relaunch
    // Comparing the whole list also shows that the click answered only once.
    EXPECT_EQ(answers, std::vector<UpdateChoice>{UpdateChoice::install});
    harness.settle();
    EXPECT_EQ(text(harness.item("updateCard", "title")), "Downloading Corvandel…");
    ASSERT_TRUE(harness.item("progress"));
    // No progress has been reported yet, so the bar stands at a fixed share: 330 * 0.08 = 26.4,
    // give or take 0.5.
    EXPECT_NEAR(harness.item("progress")->width(), 330 * 0.08, 0.5) << "the placeholder bar";

    // A failure: no cross; "Try again" dismisses and asks for a check the engine allows.
    engine->updaterError("The archive could not be read.", [] {});
    harness.settle();
    EXPECT_EQ(text(harness.item("updateCard", "detail")), "The archive could not be read.");
    EXPECT_FALSE(harness.item("updateCard", "cross"));
    // Pills are named by position: pill1 was the install button before and is "Try again" now.
    harness.click("pill1");
    harness.settle();
    EXPECT_EQ(record.userChecks, 1);
    // The new check has been asked for, but the card stays away until the engine reports that it
    // has started.
    EXPECT_FALSE(harness.model().update());
    EXPECT_FALSE(harness.item("updateCard"));

    // While a take records the card is hidden, the offer kept.
    engine->userCheckStarted([] {});
    ASSERT_TRUE(harness.model().update());
    harness.model().setPhase(AppModel::Phase::recording());
    harness.settle();
    EXPECT_FALSE(harness.item("updateCard"));
    harness.model().setPhase(AppModel::Phase::ready());
    harness.settle();
    // The engine has said nothing since the recording began, so the card can only come from the
    // offer the model kept.
    ASSERT_TRUE(harness.item("updateCard"));
    harness.click("cross");
    EXPECT_FALSE(harness.model().update()) << "the cross is Not now";
    // The updater is declared after the harness and so destroyed before it; the model must let go
    // of the pointer first.
    harness.model().setUpdater(nullptr);
}

TEST(UpdateCard, AnInstallationThatCannotUpdateItselfSaysSoWithThePageWhenThereIsOne)
{
    ToolbarHarness harness;
    ScriptedFramework::Record record;
    UpdateUserDriver* engine = nullptr;
    // Collects the addresses the updater wants opened, so no browser starts during the test.
    std::vector<std::string> opened;
    Updater updater({nullptr,
        [&](UpdateUserDriver& driver, UpdaterDelegate&) {
            engine = &driver;
            return std::make_unique<ScriptedFramework>(record);
        },
        [&](const std::string& url) { opened.push_back(url); }, {}});
    updater.present = [&](const std::optional<UpdateOffer>& offer) { harness.model().setUpdate(offer); };
    harness.model().setUpdater(&updater);
    ASSERT_TRUE(engine);

    struct Case {
        const char* page;
        const char* detail;
        const char* secondPill;  // nothing: the one pill "Skip this version"
    } cases[] = {
        {"https://example.invalid/0.11.0",
            "This installation cannot update itself. Install the new version from its page.", "Open the page"},
        {"", "This installation cannot update itself. Install the new version from where you got this one.", nullptr},
    };
    std::vector<UpdateChoice> answers;
    // Both cases use the same updater in turn, so each has to end with its card closed before the
    // next offer comes.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        UpdateItem item;
        item.displayVersion = "0.11.0";
        item.informationOnly = true;
        item.cannotUpdateItself = true;
        item.informationURL = c.page;
        engine->updateFound(item, [&](UpdateChoice choice) { answers.push_back(choice); });
        harness.settle();
        ASSERT_TRUE(harness.item("updateCard"));
        EXPECT_EQ(text(harness.item("updateCard", "title")), "Corvandel 0.11.0 is available");
        EXPECT_EQ(text(harness.item("updateCard", "detail")), c.detail);
        EXPECT_EQ(text(harness.item("pill0")), "Skip this version");
        // For the case without a page this expects "(none)", that is, no second pill at all.
        EXPECT_EQ(text(harness.item("pill1")), c.secondPill ? c.secondPill : "(none)");
        EXPECT_TRUE(harness.item("updateCard", "cross"));
        if (c.secondPill) {
            harness.click("pill1");
            // The list is not cleared between cases. It matches because only one case has a page;
            // a second one would make it two entries long.
            EXPECT_EQ(opened, std::vector<std::string>{c.page});
        } else {
            harness.click("cross");
        }
        harness.settle();
        EXPECT_FALSE(harness.item("updateCard"));
    }
    // Opening the page counts as dismissing the offer, just like the cross, so both cases give the
    // same answer.
    EXPECT_EQ(answers, (std::vector<UpdateChoice>{UpdateChoice::dismiss, UpdateChoice::dismiss}));
    harness.model().setUpdater(nullptr);
}

TEST(UpdateCard, ALongVersionTextIsCutShortBeforeTheCloseCross)
{
    ToolbarHarness harness;
    struct Case {
        std::string version;
        bool cut;
    } cases[] = {
        {"0.4.0", false},
        {"10.1 (security fix \u2014 download it from the page, then run it as the administrator of this computer)",
            true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        harness.model().setUpdate(UpdateOffer::found(c.version));
        harness.settle();
        QQuickItem* title = harness.item("updateCard", "title");
        QQuickItem* cross = harness.item("updateCard", "cross");
        ASSERT_TRUE(title && cross);
        // A QML Text sets truncated when it had to cut its text, so the short version also proves
        // that nothing is cut needlessly.
        EXPECT_EQ(title->property("truncated").toBool(), c.cut);
        // contentWidth is the width of the drawn text, not of the item. Both edges are mapped to
        // the scene because the two items may have different parents. A text starting at 20 and
        // 300 wide ends at 320, so the cross may start at 332 at the earliest.
        const double titleRight = title->mapToScene(QPointF(title->property("contentWidth").toDouble(), 0)).x();
        const double crossLeft = cross->mapToScene(QPointF(0, 0)).x();
        EXPECT_LE(titleRight, crossLeft - 12) << "the row's 12 pt stay free before the cross";
        EXPECT_LE(title->property("contentWidth").toDouble(), 330);
    }
}
