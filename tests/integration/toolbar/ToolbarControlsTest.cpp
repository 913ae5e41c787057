// Every control of the bars, clicked on the real panel, checked in the model.

#include <filesystem>

#include <QApplication>
#include <QQuickItem>
#include <QQuickView>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"
#include "app/ui/ToolbarMenus.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

using Kind = AppModel::PhaseKind;

// Reads through a store of its own on the harness's file instead of asking the model, so it shows
// what a click has saved. The result is JSON text: a string keeps its quotes ("\"window\""), a
// switch is "false", and a missing key gives nullopt.
std::optional<std::string> storedText(const ToolbarHarness& harness, const std::string& key)
{
    const auto value = SettingsStore(harness.folder() / "defaults.json").value(key);
    return value.is_null() ? std::nullopt : std::optional<std::string>(value.dump());
}

std::string text(QQuickItem* item)
{
    return item ? item->property("text").toString().toStdString() : "<none>";
}

// Clicks the arrow part of a button and waits until a menu is visible. The wait does not look at
// which menu it is, so one left open would satisfy it at once; the tests therefore choose an entry
// or close the menu before they open the next. A failed assertion ends this helper alone, and the
// calling test goes on.
void openMenuFrom(ToolbarHarness& harness, const std::string& button)
{
    harness.clickAt(harness.globalRect(harness.item(button, "chevron")).center());
    ASSERT_TRUE(ToolbarHarness::waitFor([] {
        QMenu* menu = ToolbarMenus::instance()->openMenu();
        return menu && menu->isVisible();
    })) << "no menu from "
        << button;
}

}  // namespace

TEST(ToolbarControls, ModeButtonsAndSourceToggles)
{
    ToolbarHarness harness;
    harness.click("window");
    EXPECT_EQ(harness.model().mode(), CaptureMode::window);
    EXPECT_EQ(storedText(harness, "mode"), "\"window\"");
    EXPECT_EQ(harness.desktop().settingsShown, 1) << "not signed in: the settings open";
    // The second mode is clicked while the first is on, which shows that choosing one switches the
    // other off.
    harness.click("area");
    EXPECT_EQ(harness.model().mode(), CaptureMode::area);
    EXPECT_TRUE(harness.item("area")->property("on").toBool());
    EXPECT_FALSE(harness.item("window")->property("on").toBool());

    // The starting state is asserted first, because the click toggles: from an unexpected "off" it
    // would switch the microphone on, and the checks below would mislead.
    ASSERT_TRUE(harness.model().microphoneOn());
    harness.click("mic");
    EXPECT_FALSE(harness.model().microphoneOn());
    EXPECT_EQ(storedText(harness, "mic"), "false");
    EXPECT_EQ(harness.item("mic")->property("symbol").toString(), "mic.slash");

    ASSERT_TRUE(harness.model().systemAudioOn());
    harness.click("sound");
    EXPECT_FALSE(harness.model().systemAudioOn());
    EXPECT_EQ(storedText(harness, "sound"), "false");
    harness.click("sound");
    EXPECT_TRUE(harness.model().systemAudioOn());

    harness.click("camera");
    EXPECT_TRUE(harness.model().cameraOn());
    EXPECT_EQ(harness.item("camera")->property("symbol").toString(), "video.fill");
    harness.click("camera");
    EXPECT_FALSE(harness.model().cameraOn());
}

TEST(ToolbarControls, DeviceMenusChooseAndTurnOn)
{
    ToolbarHarness harness;
    // Switched off beforehand, so that picking a device from the menu can be seen to switch the
    // microphone on as well.
    harness.model().setMicrophoneOn(false);
    harness.settle();
    EXPECT_EQ(harness.item("mic")->property("help").toString().toStdString(),
        "Microphone: Desk Microphone — the arrow picks another");

    openMenuFrom(harness, "mic");
    EXPECT_EQ(harness.menuTexts(), (std::vector<std::string>{"[x] Desk Microphone", "Headset"}));
    harness.clickMenuItem("Headset");
    EXPECT_EQ(harness.model().microphoneID(), "alsa_input.headset");
    EXPECT_TRUE(harness.model().microphoneOn());
    EXPECT_EQ(storedText(harness, "mic"), "true");
    // Opened again to see that the mark has moved with the choice, and closed by hand since
    // nothing is picked this time.
    openMenuFrom(harness, "mic");
    EXPECT_EQ(harness.menuTexts(), (std::vector<std::string>{"Desk Microphone", "[x] Headset"}));
    ToolbarMenus::instance()->openMenu()->close();

    openMenuFrom(harness, "camera");
    EXPECT_EQ(harness.menuTexts(), (std::vector<std::string>{"[x] Front Camera", "Document Camera"}));
    harness.clickMenuItem("Document Camera");
    EXPECT_EQ(harness.model().cameraID(), "/dev/video2");
    EXPECT_TRUE(harness.model().cameraOn());

    // A chosen id that matches no device marks none.
    harness.model().setMicrophoneID(std::string("gone"));
    openMenuFrom(harness, "mic");
    EXPECT_EQ(harness.menuTexts(), (std::vector<std::string>{"Desk Microphone", "Headset"}));
    ToolbarMenus::instance()->openMenu()->close();

    // Without microphones the menu says so instead of opening empty.
    harness.model().setMicrophones({});
    harness.settle();
    // The id set above still matches nothing and the list is now empty, so the general word
    // "Microphone" stands where the device's name would be, which gives the doubled text.
    EXPECT_EQ(harness.item("mic")->property("help").toString().toStdString(),
        "Microphone: Microphone — the arrow picks another");
    openMenuFrom(harness, "mic");
    EXPECT_EQ(harness.menuTexts(), (std::vector<std::string>{"No microphone is connected"}));
    // The notice is an ordinary entry of the menu, disabled so that it cannot be chosen.
    EXPECT_FALSE(ToolbarMenus::instance()->openMenu()->actions().at(0)->isEnabled());
    ToolbarMenus::instance()->openMenu()->close();
}

TEST(ToolbarControls, OptionsMenuSetsRateSizeCodecCountdownAndOpensThings)
{
    ToolbarHarness harness;
    harness.configure(true);
    EXPECT_EQ(harness.item("options")->property("label").toString().toStdString(), "1080p · 30");

    openMenuFrom(harness, "options");
    const auto texts = harness.menuTexts();
    // Fatal, because the checks below index up to 21 and would read past the end of a shorter
    // menu.
    ASSERT_EQ(texts.size(), 22u);
    EXPECT_EQ(texts[0], "Frame rate");
    EXPECT_EQ(texts[1], "60 fps — smooth motion");
    EXPECT_EQ(texts[2], "[x] 30 fps");
    EXPECT_EQ(texts[3], "24 fps — smaller files");
    EXPECT_EQ(texts[5], "Size");
    EXPECT_EQ(texts[6], "Native");
    // The expected size comes from the model, so the test does not depend on the dimensions of the
    // screen it runs on. The estimate further down is compared in the same way.
    EXPECT_EQ(texts[9], "[x] 1080p — " + harness.model().previewSize());
    EXPECT_EQ(texts[11], "Half");
    EXPECT_EQ(texts[13], "Video");
    EXPECT_EQ(texts[14], "[x] H.264 — plays in every browser");
    EXPECT_EQ(texts[15], "HEVC — smallest uploads (Chrome, Safari)");
    EXPECT_EQ(texts[17], harness.model().sizeEstimate());
    EXPECT_EQ(texts[18], "[x] 3-second countdown");
    EXPECT_EQ(texts[20], "Open recordings");
    EXPECT_EQ(texts[21], "Settings…");

    harness.clickMenuItem("24 fps — smaller files");
    EXPECT_EQ(harness.model().fps(), 24);
    harness.click("options");  // the tile opens the same menu
    harness.clickMenuItem("720p");
    EXPECT_EQ(harness.model().sizeChoice(), SizeChoice::hd);
    openMenuFrom(harness, "options");
    harness.clickMenuItem("HEVC — smallest uploads (Chrome, Safari)");
    EXPECT_EQ(harness.model().codec(), VideoCodec::hevc);
    openMenuFrom(harness, "options");
    // The entry was marked when the menu was first read, so clicking it switches the countdown
    // off.
    harness.clickMenuItem("3-second countdown");
    EXPECT_FALSE(harness.model().countdownOn());
    openMenuFrom(harness, "options");
    harness.clickMenuItem("Open recordings");
    // Compared as a whole list, so an address opened by one of the earlier choices, or one opened
    // twice, would fail here.
    EXPECT_EQ(harness.desktop().opened, std::vector<std::string>{"http://127.0.0.1:9"});
    openMenuFrom(harness, "options");
    harness.clickMenuItem("Settings…");
    EXPECT_EQ(harness.desktop().settingsShown, 1);
    // The label is read after all the choices: 24 fps and 720p from the clicks above, where it
    // began as "1080p · 30".
    harness.settle();
    EXPECT_EQ(harness.item("options")->property("label").toString().toStdString(), "720p · 24");

    // Custom shows only while it is the choice, with the preview.
    harness.model().setSizeChoice(SizeChoice::custom);
    harness.model().setFps(60);
    harness.settle();
    EXPECT_EQ(harness.item("options")->property("label").toString().toStdString(), "Custom · 60");
    openMenuFrom(harness, "options");
    // Index 12 is the place right after "Half", which is at 11 in the menu read above.
    EXPECT_EQ(harness.menuTexts()[12], "[x] Custom — " + harness.model().previewSize());
    ToolbarMenus::instance()->openMenu()->close();
}

TEST(ToolbarControls, LibraryRecordCloseAndTheCountdownBar)
{
    ToolbarHarness harness;
    harness.model().setServerURL("localhost:47180");
    harness.click("library");
    EXPECT_TRUE(harness.desktop().opened.empty()) << "no usable address, nothing opens";
    harness.configure(true);
    harness.click("library");
    EXPECT_EQ(harness.desktop().opened, std::vector<std::string>{"http://127.0.0.1:9"});

    // Nothing waits to go up: the close button ends the program at once.
    harness.click("close");
    // The harness's desktop counts requests to end the program instead of carrying them out, which
    // is why the test can go on. The count is still 1 at the end, where the second close brings up
    // a question instead.
    EXPECT_EQ(harness.desktop().terminations, 1);
    EXPECT_EQ(harness.item("record")->property("help").toString().toStdString(), "Record screen (Alt+Super+R)");

    harness.click("record");
    // The countdown is there as soon as the click returns, so it is checked without waiting.
    // Recording begins later and has to be waited for.
    ASSERT_EQ(harness.model().phaseKind(), Kind::countdown);
    harness.settle();
    EXPECT_EQ(text(harness.item("cancel")), "Cancel");
    harness.click("cancel");
    EXPECT_EQ(harness.model().phaseKind(), Kind::ready);
    harness.settle();

    // A click on the bar's text begins the take at once.
    harness.click("record");
    ASSERT_EQ(harness.model().phaseKind(), Kind::countdown);
    harness.settle();
    // The point is worked out from the item's rectangle on the screen, so it follows the panel
    // wherever that stands.
    const QRect bar = harness.globalRect("beginNow");
    harness.clickAt(QPoint(bar.x() + 150, bar.center().y()));
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::recording; }, 30));
    harness.model().discard();
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::ready; }, 30));
    harness.settle();

    // The thrown-away take's jobs wait (the queue never sends here): the close button asks.
    harness.click("close");
    EXPECT_EQ(harness.desktop().terminations, 1);
    // Fatal, because the next line reads through the prompt.
    ASSERT_TRUE(harness.model().quitPrompt());
    EXPECT_EQ(harness.model().quitPrompt()->kind, AppModel::QuitPrompt::Kind::uploads);
}

// One harness goes through three takes: the first is paused, resumed and restarted, the second is
// thrown away, and the third is stopped and kept. Each step needs the phase the step before it
// ended in, hence the waits between them.
TEST(ToolbarControls, RecordingBarDrivesATake)
{
    ToolbarHarness harness;
    harness.configure(false);
    harness.click("record");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::recording; }, 30));
    harness.settle();
    EXPECT_EQ(text(harness.item("state")), "● REC");
    // Polled until the clock shows exactly one second, which proves that it runs; a clock stuck at
    // "00:00" uses up the wait and fails.
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return text(harness.item("clock")) == "00:01"; }, 5))
        << text(harness.item("clock"));
    EXPECT_FALSE(harness.item("levels")) << "no sound: no meter";

    harness.click("pause");
    EXPECT_TRUE(harness.model().paused());
    harness.settle();
    EXPECT_EQ(text(harness.item("state")), "PAUSED");
    EXPECT_EQ(harness.item("pause")->property("label").toString(), "Resume");
    EXPECT_TRUE(harness.item("pause")->property("on").toBool());
    harness.click("pause");
    EXPECT_FALSE(harness.model().paused());

    // The meter follows the louder of the two levels while either source is on.
    harness.model().setSystemAudioOn(true);
    harness.settle();
    ASSERT_TRUE(harness.item("levels"));
    harness.model().setSoundLevel(0.1f);
    EXPECT_EQ(harness.item("meter")->property("lit").toInt(), 5);
    harness.model().setSystemAudioOn(false);
    harness.settle();

    // The phase is "recording" both before and after a restart, so the id is what tells the new
    // take from the old. The wait also checks that a take exists before reading its id, as there
    // may be none for a moment in between.
    const std::string first = harness.model().take()->id;
    harness.click("restart");
    EXPECT_TRUE(ToolbarHarness::waitFor(
        [&] {
            return harness.model().phaseKind() == Kind::recording && harness.model().take() &&
                harness.model().take()->id != first;
        },
        10))
        << "restart did not start a new take";
    harness.settle();

    harness.click("discard");
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::ready; }, 30));
    harness.settle();

    harness.click("record");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::recording; }, 30));
    harness.settle();
    harness.click("stop");
    // Stopping leaves the recording phase at once, while "done" may take longer and is waited for.
    EXPECT_NE(harness.model().phaseKind(), Kind::recording);
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::done; }, 30));
}

// Mend: with the microphone on and none connected, the take
// used to show a microphone with a level meter as if it recorded one, and said otherwise only
// after it ended. Now the countdown says so before it begins, and the recording bar shows the
// microphone as not recorded, without a meter, for the whole take.
TEST(ToolbarControls, ATakeWithoutAMicrophoneSaysSoFromItsCountdownOn)
{
    ToolbarHarness harness;
    harness.configure(true);
    // Both are set before the click on record, since the countdown already has to show the hint.
    harness.model().setMicrophoneOn(true);
    harness.model().setMicrophones({});
    harness.click("record");
    ASSERT_EQ(harness.model().phaseKind(), Kind::countdown);
    harness.settle();
    EXPECT_EQ(text(harness.item("countdownHint")), "No microphone is connected — this take records without one.");

    harness.click("countdownHint");  // the whole bar begins the take
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::recording; }, 30));
    harness.settle();
    // The group of levels is present because the microphone is switched on, unlike in the take
    // without any source above, where it is missing altogether. Inside it the symbol is crossed
    // out and the meter left out.
    ASSERT_TRUE(harness.item("levels"));
    EXPECT_EQ(harness.item("levelsSymbol")->property("name").toString(), "mic.slash");
    EXPECT_FALSE(harness.item("meter")) << "no level for a microphone the take does not record";
    // Fatal, because the next line calls through the recorder.
    ASSERT_TRUE(harness.model().recorder());
    EXPECT_FALSE(harness.model().recorder()->mixer()) << "neither sound nor a microphone is recorded";
    harness.click("stop");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::done; }, 30));
    // The done card has to be closed before the bar can start the next countdown.
    harness.model().closeDone();
    harness.settle();

    // Off, the microphone is nobody's concern: the countdown gives its usual hint.
    harness.model().setMicrophoneOn(false);
    harness.click("record");
    ASSERT_EQ(harness.model().phaseKind(), Kind::countdown);
    harness.settle();
    EXPECT_EQ(text(harness.item("countdownHint")), "Click to start now · esc cancels");
    harness.click("cancel");
}

TEST(ToolbarControls, DisplayPickerTilesStartATakeOnTheirDisplay)
{
    ToolbarHarness harness;
    harness.configure(true);
    harness.click("screen");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::choosingDisplay; }));
    DisplayPickerPopup* picker = ToolbarMenus::instance()->displayPicker();
    ASSERT_TRUE(picker);
    // Being open is not enough: the thumbnails may arrive later, and there must be two, one for
    // each display, before the width is measured.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return picker->isOpen() && picker->thumbnails().size() == 2; }));
    QQuickItem* root = picker->window()->rootObject();
    ASSERT_TRUE(root);
    // Two tiles of 160 with a gap of 10 between them and 12 at either end: 354.
    EXPECT_EQ(root->implicitWidth(), 12 + 160 + 10 + 160 + 12);

    // A click outside closes the picker and returns to ready.
    harness.clickAt(QPoint(5, 5));
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::ready; }));
    EXPECT_FALSE(picker->isOpen());

    harness.click("screen");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return picker->isOpen(); }));
    // This time the wait is for the opening alone, so the picker gets a moment more before its
    // tiles are looked up and clicked. The picker and its root item are the same objects as at the
    // first opening.
    ToolbarHarness::pump(200);
    const auto second = harness.model().displays()[1];
    QQuickItem* tile = nullptr;
    // Walks the visual tree through childItems() and keeps the item named after the display's id.
    // It is a std::function because a lambda held in an auto variable cannot call itself by name.
    std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
        if (item->objectName() == QString("display-%1").arg(second.id))
            tile = item;
        for (QQuickItem* child : item->childItems())
            find(child);
    };
    find(root);
    ASSERT_TRUE(tile);
    // The point is given in the tile's own coordinates, 80 being half its width of 160, then
    // mapped to the window's scene and from there to the screen, where clickAt() expects it.
    harness.clickAt(picker->window()->mapToGlobal(tile->mapToScene(QPointF(80, 50)).toPoint()));
    EXPECT_FALSE(picker->isOpen());
    ASSERT_EQ(harness.model().phaseKind(), Kind::countdown);
    // Cancelled so that no recording starts while the test is ending.
    harness.model().cancelCountdown();
    harness.settle();
}

TEST(ToolbarControls, HelpShowsAsARealTooltip)
{
    ToolbarHarness harness;
    // Qt shows tooltips in a private widget class, QTipLabel, which can be found only by its class
    // name among the top-level widgets. No visible tip gives an empty string, which the waits
    // further down use to tell that a tip has gone.
    auto tipText = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible())
                return widget->property("text").toString().toStdString();
        return std::string();
    };
    const QPoint library = harness.globalRect("library").center();
    // xdotool moves the real pointer, so the tip has to come from actual hovering and not from a
    // call into the panel.
    toolbarDesktop().run({"xdotool", "mousemove", std::to_string(library.x()), std::to_string(library.y())});
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return tipText() == "Open your recordings in the browser"; }, 4))
        << tipText();
    // The arrow has a tip of its own, different from the help of the button it belongs to.
    const QPoint chevron = harness.globalRect(harness.item("mic", "chevron")).center();
    toolbarDesktop().run({"xdotool", "mousemove", std::to_string(chevron.x()), std::to_string(chevron.y())});
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return tipText() == "Choose…"; }, 4)) << tipText();
    const QPoint grip = harness.globalRect("grip").center();
    toolbarDesktop().run({"xdotool", "mousemove", std::to_string(grip.x()), std::to_string(grip.y())});
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return tipText() == "Drag to move"; }, 4)) << tipText();
    const QImage shot = ToolbarHarness::screenshot();
    // Taken while the bar stands alone; its height is also the measure against which the card is
    // recognised below.
    const QRect frame = harness.panelFrame();
    shot.copy(frame.adjusted(-20, -60, 20, 20))
        .save(QString::fromStdString(std::string(CORVANDEL_BINARY_DIR) + "/toolbar-shots/10-tooltip.png"));
    // The pointer goes to a corner of the screen and the old tip must vanish first, or the
    // position check below could measure that one.
    toolbarDesktop().run({"xdotool", "mousemove", "5", "5"});
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return tipText().empty(); }, 4));

    // Mend: with a card over the bar (the done card after a stop), a button's tip stood above the
    // card, some 190 pixels from its button. It stands just above the bar, as without a card.
    auto tipFrame = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QTipLabel") && widget->isVisible())
                return widget->geometry();
        return QRect();
    };
    // The bar alone comes first, since the card is not taken away again. Both rounds must meet the
    // same limits.
    for (const bool card : {false, true}) {
        SCOPED_TRACE(card ? "with the done card" : "the bar alone");
        if (card) {
            // The done card is brought up by setting the take and the phase directly, without
            // recording anything; the take is set first, so it is there when the phase changes.
            AppModel::Take take;
            take.id = "rec_x";
            take.title = "Recording 2026-11-30 14:02";
            take.segments = 3;
            take.durationSeconds = 12;
            harness.model().setTake(take);
            harness.model().setPhase(AppModel::Phase::done());
            harness.settle();
            ASSERT_GT(harness.panelFrame().height(), frame.height() + 100) << "the card stands over the bar";
        }
        // Measured anew in each round, because the panel's frame changes when the card appears.
        const QRect button = harness.globalRect("library");
        toolbarDesktop().run(
            {"xdotool", "mousemove", std::to_string(button.center().x()), std::to_string(button.center().y())});
        ASSERT_TRUE(ToolbarHarness::waitFor([&] { return !tipFrame().isNull(); }, 4));
        const QRect tip = tipFrame();
        // The tip's lower edge must lie at most 40 pixels above the button's top. With the top at
        // 700, edges from 660 to 700 pass, while a tip 190 pixels away, at 510, fails. Sideways,
        // the two centres may be no further apart than the tip is wide.
        EXPECT_LE(tip.bottom(), button.top()) << "the tip covers its button";
        EXPECT_GE(tip.bottom(), button.top() - 40) << "the tip stands far from its button";
        EXPECT_LE(std::abs(tip.center().x() - button.center().x()), tip.width()) << "the tip is beside its button";
        if (card) {
            const auto folder = std::filesystem::path(CORVANDEL_BINARY_DIR) / "toolbar-shots";
            std::filesystem::create_directories(folder);
            // The picture covers the panel and the tip together, so a misplaced tip would still be
            // in it.
            ToolbarHarness::screenshot()
                .copy(harness.panelFrame().adjusted(-20, -60, 20, 20).united(tip.adjusted(-8, -8, 8, 8)))
                .save(QString::fromStdString((folder / "10-tooltip-with-card.png").string()));
        }
        // The next round waits for any visible tip, so this one must be gone before it starts.
        toolbarDesktop().run({"xdotool", "mousemove", "5", "5"});
        ASSERT_TRUE(ToolbarHarness::waitFor([&] { return tipText().empty(); }, 4));
    }
}
