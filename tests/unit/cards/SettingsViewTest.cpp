/*
 * Runs the settings view and the card rules against a real AppModel kept in a temporary folder,
 * then checks what the widgets show and what the model or updater holds afterwards. A test changes
 * the model through its setters, or a widget through its signals, and reads the result back by
 * object name. In the update tests a ScriptedFramework takes the engine's place and shares a
 * Record with the test, which both steers and inspects it. That Record is declared before the
 * Updater whose factory refers to it, and the model's updater pointer goes back to null while the
 * Updater still exists.
 */
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "../update/ScriptedFramework.h"
#include "app/AppModel.h"
#include "app/Updater.h"
#include "app/ui/cards/CardRules.h"
#include "app/ui/settings/SettingsView.h"

using namespace corvandel;

namespace {

// The folder is declared before the model, so it is destroyed after it and the model's files have
// a place for as long as the model lives.
struct Fixture {
    QTemporaryDir folder;
    std::unique_ptr<AppModel> model;

    Fixture()
    {
        auto dependencies = AppModel::snapshotDependencies(folder.path().toStdString());
        dependencies.settingsFile = folder.filePath("defaults.json").toStdString();
        // The signed-out text names the host of this URL, so the sentence expected in the first
        // test depends on it.
        dependencies.bundledServerURL = "http://127.0.0.1:47180";
        model = std::make_unique<AppModel>(dependencies);
    }
};

// An absent name records a failure and still returns null, because EXPECT does not leave the
// function. The search covers the whole tree below the view by object name, so a renamed widget
// fails here at run time, not when compiling.
template <class T> T* child(QWidget& view, const char* name)
{
    T* found = view.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return found;
}

bool shown(QWidget& view, const char* name)
{
    auto* widget = child<QWidget>(view, name);
    // isVisibleTo tells whether the widget would appear if the view were shown. That lets tests
    // check sections of a view that has never been on screen, where isVisible would be false
    // throughout.
    return widget && widget->isVisibleTo(&view);
}

}  // namespace

TEST(SettingsView, AccountSectionFollowsTheModel)
{
    Fixture f;
    AppModel& model = *f.model;
    SettingsView view(model);

    EXPECT_TRUE(shown(view, "signedOutText"));
    EXPECT_FALSE(shown(view, "waitingText"));
    EXPECT_FALSE(shown(view, "signedInAs"));
    EXPECT_TRUE(child<QLineEdit>(view, "address")->isEnabled());
    EXPECT_TRUE(child<QLabel>(view, "signedOutText")->text().contains("opens 127.0.0.1 and"));

    // A pending sign-in belongs to the server it was created for; the address field is expected to
    // lock while it lasts.
    model.setBrowserSignIn(BrowserSignIn::create("http://127.0.0.1:47180", "test"));
    EXPECT_TRUE(shown(view, "waitingText"));
    EXPECT_FALSE(shown(view, "signedOutText"));
    EXPECT_FALSE(child<QLineEdit>(view, "address")->isEnabled());
    EXPECT_EQ(child<QLabel>(view, "waitingText")->text(), "Finish signing in in your browser.");
    // Busy changes the waiting text and blocks cancelling, but opening the browser again stays
    // possible.
    model.setAccountBusy(true);
    EXPECT_EQ(child<QLabel>(view, "waitingText")->text(), "Signing in…");
    EXPECT_FALSE(child<QPushButton>(view, "cancelSignIn")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(view, "openBrowserAgain")->isEnabled());
    model.setAccountBusy(false);

    // Signed in wins over the pending sign-in; no e-mail shows a dash.
    model.setKey("token-for-test");
    EXPECT_TRUE(shown(view, "signedInAs"));
    EXPECT_FALSE(shown(view, "waitingText"));
    EXPECT_EQ(child<QLabel>(view, "signedInAs")->text(), "—");
    EXPECT_FALSE(child<QLineEdit>(view, "address")->isEnabled());
    // The row reads as one sentence: a word space between "Signed in as" and the address.
    view.show();
    // The geometry compared below is settled by layout events, so they have to run before it is
    // read.
    QCoreApplication::processEvents();
    auto* address = child<QLabel>(view, "signedInAs");
    const auto* form = qobject_cast<QFormLayout*>(address->parentWidget()->layout());
    ASSERT_TRUE(form);
    const QWidget* label = form->labelForField(address);
    ASSERT_TRUE(label);
    // QRect::right() is left + width - 1, hence the extra 1. A label at 0 that is 80 wide has
    // right() 79; an address starting at 84 then gives 84 - 79 - 1 = 4 pixels of gap.
    EXPECT_EQ(address->geometry().left() - label->geometry().right() - 1,
        QFontMetrics(label->font()).horizontalAdvance(QLatin1Char(' ')));
    view.hide();

    // The key and the pending sign-in both have to go before the signed-out text applies again.
    // With an empty server URL that text names the website in place of a host.
    model.setKey("");
    model.setBrowserSignIn(std::nullopt);
    model.setServerURL("");
    EXPECT_TRUE(child<QLabel>(view, "signedOutText")->text().contains("opens the Corvandel website and"));
}

// The timer needs two things at once: a view on screen and a browser sign-in still waiting. The
// steps change one of them at a time, and no events are processed in between, so starting and
// stopping must happen within the call itself.
TEST(SettingsView, SpinnerTurnsOnlyWhileItIsOnScreen)
{
    Fixture f;
    AppModel& model = *f.model;
    SettingsView view(model);
    auto* spinner = child<QWidget>(view, "spinner");
    ASSERT_TRUE(spinner);
    auto* timer = spinner->findChild<QTimer*>();
    ASSERT_TRUE(timer);

    EXPECT_FALSE(timer->isActive()) << "never shown";
    view.show();
    EXPECT_FALSE(timer->isActive()) << "signed out: no spinner";
    model.setBrowserSignIn(BrowserSignIn::create("http://127.0.0.1:47180", "test"));
    EXPECT_TRUE(timer->isActive()) << "waiting for the browser";
    view.hide();
    EXPECT_FALSE(timer->isActive()) << "the window closed";
    view.show();
    EXPECT_TRUE(timer->isActive()) << "the window open again";
    model.setKey("token-for-test");
    EXPECT_FALSE(timer->isActive()) << "signed in: no spinner";
}

TEST(SettingsView, CustomSizeRowsAndFieldsWriteTheModel)
{
    Fixture f;
    AppModel& model = *f.model;
    // A fixed size at the start keeps the custom rows hidden, which makes the height measured
    // below the baseline for both later comparisons.
    model.setSizeChoice(SizeChoice::fhd);
    SettingsView view(model);
    view.show();
    const int before = view.formHeight();
    EXPECT_FALSE(shown(view, "fitWithin"));

    auto* size = child<QComboBox>(view, "size");
    // Qt emits activated for a user's choice and not for setCurrentIndex, so the test emits it
    // itself. The index is looked up by item data, which keeps the test independent of the visible
    // labels.
    size->activated(size->findData("custom"));
    EXPECT_EQ(model.sizeChoice(), SizeChoice::custom);
    EXPECT_TRUE(shown(view, "fitWithin"));
    EXPECT_TRUE(shown(view, "fitExplanation"));
    EXPECT_GT(view.formHeight(), before) << "the window grows with the rows";

    auto* width = child<QLineEdit>(view, "customWidth");
    width->setText("12a34");
    // setText does not emit textEdited, so typing is imitated by emitting it by hand. The letter
    // is dropped from "12a34", the model gets 1234 and the field is rewritten to match.
    width->textEdited(width->text());
    EXPECT_EQ(model.customWidth(), 1234);
    EXPECT_EQ(width->text(), "1234");
    width->setText("");
    width->textEdited("");
    // An empty field means no limit in that direction: the model holds no value, not 0, and the
    // placeholder says "any".
    EXPECT_EQ(model.customWidth(), std::nullopt);
    EXPECT_EQ(width->placeholderText(), "any");

    size->activated(size->findData("hd"));
    EXPECT_FALSE(shown(view, "fitWithin"));
    EXPECT_EQ(view.formHeight(), before);

    // A frame rate no entry offers leaves the choice empty; choosing one replaces it.
    model.setFps(25);
    auto* frameRate = child<QComboBox>(view, "frameRate");
    EXPECT_EQ(frameRate->currentIndex(), -1);
    frameRate->activated(0);
    EXPECT_EQ(model.fps(), 60);
}

TEST(SettingsView, UpdatesSectionOnlyWithAnUpdateDriver)
{
    Fixture f;
    AppModel& model = *f.model;
    {
        // This view is gone before the updater exists, and the next one is built after setUpdater.
        // The test therefore covers views created with the updater already present or absent, not
        // one that sees it arrive.
        SettingsView view(model);
        EXPECT_FALSE(shown(view, "updatesSection"));
    }
    corvandel::testing::ScriptedFramework::Record record;
    // Just the engine factory is supplied. The third slot, which a later test fills with a
    // callback that receives the page's URL, stays empty.
    Updater updater({nullptr,
        [&](UpdateUserDriver&, UpdaterDelegate&) {
            return std::make_unique<corvandel::testing::ScriptedFramework>(record);
        },
        {}, {}});
    model.setUpdater(&updater);
    SettingsView view(model);
    EXPECT_TRUE(shown(view, "updatesSection"));
    auto* automatic = child<QCheckBox>(view, "automaticChecks");
    EXPECT_TRUE(automatic->isChecked());
    // setChecked signals a change only when the state differs, so the box must start checked for
    // this to reach the record.
    automatic->setChecked(false);
    EXPECT_FALSE(record.automaticChecks);
    EXPECT_EQ(child<QLabel>(view, "version")->text(), QString::fromStdString("Version " + Updater::version()));

    // The flag is flipped in the record without telling the view, so the permission has to be
    // looked up at the moment of the click.
    record.canCheck = false;
    child<QPushButton>(view, "checkNow")->click();
    EXPECT_EQ(record.userChecks, 0) << "no check when the engine says none may start";
    record.canCheck = true;
    child<QPushButton>(view, "checkNow")->click();
    EXPECT_EQ(record.userChecks, 1);
    model.setUpdater(nullptr);
}

// An answer is the text of the pill that was pressed. "Try again" becomes a user check when an
// updater is set and its engine allows one.
TEST(UpdateCardAnswers, GoToTheUpdaterAndDoNothingWithoutOne)
{
    Fixture f;
    AppModel& model = *f.model;
    CardRules rules;
    rules.updateAnswer(&model, "Try again");  // no updater: nothing, no crash

    corvandel::testing::ScriptedFramework::Record record;
    Updater updater({nullptr,
        [&](UpdateUserDriver&, UpdaterDelegate&) {
            return std::make_unique<corvandel::testing::ScriptedFramework>(record);
        },
        {}, {}});
    model.setUpdater(&updater);
    record.canCheck = false;
    rules.updateAnswer(&model, "Try again");
    EXPECT_EQ(record.userChecks, 0);
    record.canCheck = true;
    rules.updateAnswer(&model, "Try again");
    EXPECT_EQ(record.userChecks, 1);
    rules.updateAnswer(&model, "Install & relaunch");  // no reply held: nothing changes
    EXPECT_FALSE(updater.offer().has_value());
    model.setUpdater(nullptr);
}

TEST(UpdateCardAnswers, AVersionThisCopyCannotInstallOpensItsPageOnlyFromTheCard)
{
    Fixture f;
    AppModel& model = *f.model;
    CardRules rules;
    corvandel::testing::ScriptedFramework::Record record;
    // The factory stores the driver here so the test can play the engine and report versions
    // itself. The pointer is good for as long as the updater lives.
    UpdateUserDriver* engine = nullptr;
    std::vector<std::string> opened;
    Updater updater({nullptr,
        [&](UpdateUserDriver& driver, UpdaterDelegate&) {
            engine = &driver;
            return std::make_unique<corvandel::testing::ScriptedFramework>(record);
        },
        [&](const std::string& url) { opened.push_back(url); }, {}});
    // Passes the updater's offers to the model, completing the path from engine to updater to
    // model to the map the card reads.
    updater.present = [&](const std::optional<UpdateOffer>& offer) { model.setUpdate(offer); };
    model.setUpdater(&updater);

    std::vector<UpdateChoice> answers;
    UpdateItem item;
    item.displayVersion = "0.4.0";
    item.informationOnly = true;
    item.informationURL = "https://example.invalid/0.4.0";
    engine->updateFound(item, [&](UpdateChoice choice) { answers.push_back(choice); });
    // Finding a version must not open anything by itself; the page waits for an answer from the
    // card.
    EXPECT_TRUE(opened.empty());
    // The card reads the offer from the model's map and answers with the pill's text.
    const QVariantMap offer = model.property("update").toMap();
    const QVariantList pills = rules.updateLook(offer).value("pills").toList();
    ASSERT_EQ(pills.size(), 2);
    EXPECT_EQ(pills[1].toMap().value("text").toString(), "Open the page");
    // One answer has three effects: the page opens once, the engine is told dismiss, and the offer
    // leaves the model.
    rules.updateAnswer(&model, "Open the page");
    EXPECT_EQ(opened, std::vector<std::string>{"https://example.invalid/0.4.0"});
    EXPECT_EQ(answers, std::vector<UpdateChoice>{UpdateChoice::dismiss});
    EXPECT_FALSE(model.update().has_value());

    // An installation that cannot update itself: the card, read from the model's map, says so.
    for (const std::string page : {"https://example.invalid/0.4.0", ""}) {
        SCOPED_TRACE(page);
        item.cannotUpdateItself = true;
        item.informationURL = page;
        engine->updateFound(item, [&](UpdateChoice choice) { answers.push_back(choice); });
        const QVariantMap anew = model.property("update").toMap();
        EXPECT_EQ(rules.updateDetail(anew).toStdString(),
            page.empty()
                ? "This installation cannot update itself. Install the new version from where you got this one."
                : "This installation cannot update itself. Install the new version from its page.");
        EXPECT_EQ(rules.updateLook(anew).value("pills").toList().size(), page.empty() ? 1 : 2);
        rules.updateAnswer(&model, "Skip this version");
        // The answers pile up over the whole test, so the last one belongs to this round.
        EXPECT_EQ(answers.back(), UpdateChoice::skip);
    }
    // Still the single opening from the first part: skipping does not open the page.
    EXPECT_EQ(opened.size(), 1u);
    model.setUpdater(nullptr);
}

TEST(DoneCardLine, ReadsTheTakesLossFromTheModel)
{
    Fixture f;
    AppModel& model = *f.model;
    CardRules rules;
    AppModel::Take take;
    take.id = "rec_a";
    take.segments = 3;
    model.setTake(take);
    EXPECT_EQ(rules.doneUploadLine(model.property("take").toMap()).value("text").toString(),
        "In the cloud — 3 of 3 segments");

    // The leading 2 is the number shown against the take's 3 segments. The reason planLimit gives
    // the words "the plan is full"; the longer sentence stored beside it does not appear in the
    // line.
    take.lost = {2, false, UploadLoss::Reason::planLimit, "This plan does not have room for more recording."};
    model.setTake(take);
    const QVariantMap line = rules.doneUploadLine(model.property("take").toMap());
    EXPECT_EQ(line.value("text").toString(), "Not in the cloud — 2 of 3 segments: the plan is full");
    EXPECT_TRUE(line.value("warn").toBool());
}
