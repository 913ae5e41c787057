// Screenshots of the real toolbar in its states, decoded: the bar's height, its rounded glass
// corner, and the record colour where each bar puts it. The pictures are kept in
// <build>/toolbar-shots for people to look at.

#include <QMenu>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QWidget>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarMenus.h"

using namespace corvandel;
using namespace corvandel::testing;

namespace {

void keep(const QImage& image, const std::string& name)
{
    const auto folder = std::filesystem::path(CORVANDEL_BINARY_DIR) / "toolbar-shots";
    std::filesystem::create_directories(folder);
    image.save(QString::fromStdString((folder / (name + ".png")).string()));
}

int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

AppModel::Take sampleTake()
{
    AppModel::Take take;
    take.id = "rec_x";
    take.title = "Recording 2026-11-30 14:02";
    take.segments = 34;
    take.durationSeconds = 134;
    return take;
}

UploadStatus liveStatus()
{
    UploadStatus status;
    status.bytesPerSecond = 590'000;
    return status;
}

UploadStatus offlineStatus()
{
    UploadStatus status;
    status.pendingJobs = 46;
    status.memoryBytes = 900'000;
    status.diskBytes = 18'000'000;
    status.online = false;
    return status;
}

class ToolbarLook : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The pointer away from the toolbar, so that nothing is drawn hovered.
        toolbarDesktop().run({"xdotool", "mousemove", "5", "5"});
    }

    // Shoots the screen, keeps the picture and checks what every bar shares: the bar is the
    // bottom 62 points of the panel inside its 14-point margin, on glass with rounded corners.
    QImage shoot(ToolbarHarness& harness, const std::string& name)
    {
        harness.settle();
        ToolbarHarness::pump(1000);  // the countdown ring's and the meter's animations end
        const QRect frame = harness.panelFrame();
        const QImage shot = ToolbarHarness::screenshot();
        keep(shot.copy(frame.adjusted(-20, -20, 20, 20)), name);
        origin_ = frame.topLeft();

        const QRect bar = harness.globalRect("bar");
        EXPECT_EQ(bar.height(), 62) << name;
        EXPECT_EQ(bar.bottom(), frame.bottom() - 14) << name;
        // The dark glass against the desktop's grey (a soft shadow about it stays far lighter).
        auto glass = [&](QPoint p) { return qGray(shot.pixel(p)) < 80; };
        // Down the column right of the grip, past the corners: glass exactly 62 rows high.
        const int x = bar.left() + 17;
        int rows = 0;
        for (int y = bar.top() - 10; y <= bar.bottom() + 10; ++y)
            if (glass(QPoint(x, y)))
                ++rows;
        EXPECT_NEAR(rows, 62, 1) << name;
        // Radius 16: the corner's outside is not glass, the glass starts within the radius.
        EXPECT_FALSE(glass(bar.topLeft() + QPoint(2, 2))) << name;
        EXPECT_FALSE(glass(bar.topLeft() + QPoint(3, 3))) << name;
        EXPECT_TRUE(glass(bar.topLeft() + QPoint(16, 2))) << name;
        EXPECT_TRUE(glass(bar.topLeft() + QPoint(2, 31))) << name;
        EXPECT_TRUE(glass(bar.topLeft() + QPoint(8, 8))) << name;
        return shot;
    }

    QPoint origin_;
};

}  // namespace

TEST_F(ToolbarLook, Ready)
{
    ToolbarHarness harness;
    const QImage shot = shoot(harness, "1-ready");
    const QRect record = harness.globalRect("record");
    EXPECT_EQ(record.height(), 40);
    EXPECT_LE(distance(shot.pixelColor(record.left() + 6, record.center().y()), Palette::record), 6);
}

TEST_F(ToolbarLook, Countdown)
{
    ToolbarHarness harness;
    for (int count : {3, 2, 1}) {
        harness.model().setPhase(AppModel::Phase::countdown(count));
        const QImage shot = shoot(harness, "3-countdown-" + std::to_string(count));
        harness.expectCountdownRing(shot, count);
    }
}

TEST_F(ToolbarLook, RecordingPausedAndOffline)
{
    ToolbarHarness harness;
    harness.model().setTake(sampleTake());
    harness.model().setUpload(liveStatus());
    harness.model().setElapsed(134);
    harness.model().setPhase(AppModel::Phase::recording());
    harness.model().setMicLevel(0.3f);
    QImage shot = shoot(harness, "4-recording");
    const QRect stop = harness.globalRect("stop");
    EXPECT_LE(distance(shot.pixelColor(stop.center()), Palette::record), 6) << "stop square";
    const QRect badge = harness.globalRect(harness.item("badgeTitle"));
    EXPECT_EQ(harness.item("badgeTitle")->property("text").toString(), "Live");
    EXPECT_EQ(harness.item("badgeDetail")->property("text").toString(), "34 up · 4.7 Mb/s");
    EXPECT_EQ(harness.item("clock")->property("text").toString(), "02:14");
    (void)badge;

    harness.model().setPaused(true);
    shot = shoot(harness, "5-paused");
    EXPECT_EQ(harness.item("state")->property("text").toString(), "PAUSED");
    const QRect pause = harness.globalRect("pause");
    // The highlighted tile is lighter than the glass beside it.
    EXPECT_GT(qGray(shot.pixel(pause.left() + 4, pause.center().y())),
        qGray(shot.pixel(pause.left() - 6, pause.center().y())) + 8);

    harness.model().setPaused(false);
    harness.model().setUpload(offlineStatus());
    shot = shoot(harness, "6-offline");
    EXPECT_EQ(harness.item("badgeTitle")->property("text").toString(), "Offline");
    EXPECT_EQ(harness.item("badgeDetail")->property("text").toString(), "18.0 MB to send");
    // The warn backdrop behind the badge: yellow shows through.
    const QRect backdrop = harness.globalRect(harness.item("badgeTitle")).adjusted(-33, 0, 0, 0);
    const QColor tint = shot.pixelColor(backdrop.left() + 3, backdrop.bottom() + 8);
    EXPECT_GT(tint.red(), tint.blue() + 10) << tint.name().toStdString();

    harness.model().setPhase(AppModel::Phase::finishing());
    shoot(harness, "7-finishing");
    EXPECT_EQ(harness.item("state")->property("text").toString(), "SAVING");
}

// Without a connected microphone: the countdown's hint and the recording bar's microphone in the
// warn colour, and no meter under it.
TEST_F(ToolbarLook, CountdownAndRecordingWithoutAMicrophone)
{
    ToolbarHarness harness;
    harness.model().setMicrophoneOn(true);
    harness.model().setMicrophones({});
    // Some pixel of the item is the warn colour itself (text and symbols are drawn antialiased).
    auto showsWarn = [&](const QImage& shot, const std::string& name) {
        const QRect area = harness.globalRect(name);
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (distance(shot.pixelColor(x, y), Palette::warn) <= 24)
                    return true;
        return false;
    };

    harness.model().setPhase(AppModel::Phase::countdown(3));
    QImage shot = shoot(harness, "3-countdown-without-microphone");
    EXPECT_TRUE(showsWarn(shot, "countdownHint"));

    AppModel::Take take = sampleTake();
    take.withoutMicrophone = true;
    harness.model().setTake(take);
    harness.model().setUpload(liveStatus());
    harness.model().setElapsed(2);
    harness.model().setPhase(AppModel::Phase::recording());
    harness.model().setSoundLevel(0.3f);
    shot = shoot(harness, "4-recording-without-microphone");
    EXPECT_TRUE(showsWarn(shot, "levelsSymbol"));
    EXPECT_FALSE(harness.item("meter"));
}

TEST_F(ToolbarLook, CardButtonsSitEightPointsBelowTheirText)
{
    // 4 points of the column's spacing and 4 more above the buttons; the primary button's fill
    // starts there.
    struct Case {
        const char* name;
        std::function<void(AppModel&)> show;
        const char* card;
        const char* text;
        const char* button;
        QColor fill;
    };
    const Case cases[] = {
        {"10-quit-uploads", [](AppModel& m) { m.setQuitPrompt(AppModel::QuitPrompt::uploads(12, 9'400'000)); },
            "quitCard", "detail", "pill1", Palette::record},
        {"11-quit-recording",
            [](AppModel& m) {
                m.setTake(sampleTake());
                m.setPhase(AppModel::Phase::recording());
                m.setQuitPrompt(AppModel::QuitPrompt::recording());
            },
            "quitCard", "detail", "pill2", Palette::record},
        {"12-update-found", [](AppModel& m) { m.setUpdate(UpdateOffer::found("0.4.0")); }, "updateCard", "detail",
            "pill1", Palette::accent},
        {"13-update-failed", [](AppModel& m) { m.setUpdate(UpdateOffer::failed("The server did not answer.")); },
            "updateCard", "detail", "pill1", Palette::accent},
        {"14-done",
            [](AppModel& m) {
                m.setTake(sampleTake());
                m.setPhase(AppModel::Phase::done());
            },
            "doneCard", "uploadLine", "openEditor", Palette::accent},
    };
    ToolbarHarness harness;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppModel& model = harness.model();
        model.setQuitPrompt(std::nullopt);
        model.setUpdate(std::nullopt);
        model.setPhase(AppModel::Phase::ready());
        model.setTake(std::nullopt);
        c.show(model);
        const QImage shot = shoot(harness, c.name);
        QQuickItem* text = harness.item(c.card, c.text);
        QQuickItem* button = harness.item(c.card, c.button);
        ASSERT_TRUE(text && button);
        const double textBottom = text->mapToScene(QPointF(0, text->height())).y();
        const double buttonTop = button->mapToScene(QPointF(0, 0)).y();
        EXPECT_NEAR(buttonTop - textBottom, 8, 0.01);

        const QRect frame = harness.panelFrame();
        const int x = harness.globalRect(button).center().x();
        const int top = frame.top() + int(std::ceil(buttonTop));
        EXPECT_LE(distance(shot.pixelColor(x, top + 1), c.fill), 8) << "the button's fill";
        EXPECT_GT(distance(shot.pixelColor(x, top - 2), c.fill), 60) << "nothing of it higher up";
    }
}

// Mend: what an earlier run's end lost is shown on a card in the done card's form (as wide, the
// same title and line fonts, the warning in the warn colour), between takes only, until its cross;
// and the done card of a recording the service refused offers neither its page nor its link.
TEST_F(ToolbarLook, CutOffCardAndTheDoneCardOfARefusedRecording)
{
    ToolbarHarness harness;
    AppModel& model = harness.model();
    model.setTake(sampleTake());
    model.setPhase(AppModel::Phase::done());
    harness.settle();
    ASSERT_TRUE(harness.item("doneCard"));
    const QRect done = harness.globalRect("doneCard");
    const QRect doneTitle = harness.globalRect("titleField");
    model.setTake(std::nullopt);
    model.setPhase(AppModel::Phase::ready());

    model.setCutOffs({{"rec_a", "Quarterly demo", 7, 2, false}, {"rec_b", "", 0, 0, true}});
    const QImage shot = shoot(harness, "15-cut-off");
    ASSERT_TRUE(harness.item("cutOffCard"));
    EXPECT_EQ(harness.item("cutOffTitle")->property("text").toString(), "Quarterly demo");
    EXPECT_EQ(harness.item("cutOffText")->property("text").toString(),
        "2 of 7 segments were lost: the program ended without saving them");
    const QRect card = harness.globalRect("cutOffCard");
    EXPECT_EQ(card.width(), done.width());
    EXPECT_EQ(harness.globalRect("cutOffTitle").left() - card.left(), doneTitle.left() - done.left());
    int warn = 0;
    for (int y = card.top(); y <= card.bottom(); ++y)
        for (int x = card.left(); x <= card.right(); ++x)
            warn += distance(shot.pixelColor(x, y), Palette::warn) <= 24 ? 1 : 0;
    EXPECT_GT(warn, 60) << "the warning and its line in the warn colour";

    // Not over a take; back after it.
    model.setPhase(AppModel::Phase::recording());
    harness.settle();
    EXPECT_FALSE(harness.item("cutOffCard"));
    model.setPhase(AppModel::Phase::ready());
    harness.settle();
    EXPECT_TRUE(harness.item("cutOffCard"));

    // The cross shows the next one; the last one's leaves none.
    harness.click("cross");
    harness.settle();
    EXPECT_EQ(harness.item("cutOffTitle")->property("text").toString(), "Untitled recording");
    EXPECT_EQ(harness.item("cutOffText")->property("text").toString(),
        "It cannot be played: the program ended without saving its start");
    harness.click("cross");
    harness.settle();
    EXPECT_FALSE(harness.item("cutOffCard"));

    AppModel::Take refused = sampleTake();
    refused.lost = {0, true, UploadLoss::Reason::planLimit, "Your plan is full.", true};
    model.setTake(refused);
    model.setPhase(AppModel::Phase::done());
    shoot(harness, "16-done-refused");
    EXPECT_EQ(harness.item("uploadText")->property("text").toString(), "Not in the cloud — the plan is full");
    EXPECT_TRUE(harness.item("doneCard"));
    EXPECT_FALSE(harness.item("openEditor"));
    EXPECT_FALSE(harness.item("copyLink"));
}

TEST_F(ToolbarLook, NoticeOverTheBar)
{
    ToolbarHarness harness;
    harness.model().setMessage(std::string("Could not start: the display went away"));
    shoot(harness, "2-notice");
    EXPECT_TRUE(harness.item("notice"));
    harness.model().setPhase(AppModel::Phase::recording());
    harness.settle();
    EXPECT_FALSE(harness.item("notice")) << "no notice while recording";
    harness.model().setPhase(AppModel::Phase::ready());
    harness.settle();
    EXPECT_TRUE(harness.item("notice")) << "back, unchanged, after the take";
}

TEST_F(ToolbarLook, OptionsMenuAndDisplayPicker)
{
    ToolbarHarness harness;
    harness.configure(true);
    harness.clickAt(harness.globalRect(harness.item("options", "chevron")).center());
    QMenu* menu = nullptr;
    ASSERT_TRUE(ToolbarHarness::waitFor([&] {
        menu = ToolbarMenus::instance()->openMenu();
        return menu && menu->isVisible();
    }));
    ToolbarHarness::pump(300);
    const QRect menuFrame(menu->mapToGlobal(QPoint(0, 0)), menu->size());
    QImage shot = ToolbarHarness::screenshot();
    keep(shot.copy(menuFrame.united(harness.panelFrame()).adjusted(-10, -10, 10, 10)), "8-options-menu");
    EXPECT_LT(qGray(shot.pixel(menuFrame.left() + 12, menuFrame.center().y())), 60) << "a dark menu";
    menu->close();
    harness.settle();

    // A bright window over both monitors, so the pictures stand out from the picker's glass; one
    // row short of the screen, or the window manager would count it full-screen and lift it.
    QWidget backdrop(nullptr, Qt::FramelessWindowHint);
    backdrop.setGeometry(0, 0, 2 * monitorWidth, monitorHeight - 1);
    QPalette palette = backdrop.palette();
    palette.setColor(QPalette::Window, QColor(240, 200, 40));
    backdrop.setPalette(palette);
    backdrop.setAutoFillBackground(true);
    backdrop.show();
    ToolbarHarness::pump(300);

    harness.click("screen");
    // The picker may come a turn after the click, and grabbing its two thumbnails can take a while
    // on a loaded machine.
    DisplayPickerPopup* picker = nullptr;
    ASSERT_TRUE(ToolbarHarness::waitFor(
        [&] {
            picker = ToolbarMenus::instance()->displayPicker();
            return picker && picker->thumbnails().size() == 2;
        },
        20));
    ToolbarHarness::pump(300);
    QQuickWindow* window = picker->window();
    const QRect pickerFrame(window->position(), window->size());
    shot = ToolbarHarness::screenshot();
    keep(shot.copy(pickerFrame.united(harness.panelFrame()).adjusted(-10, -10, 10, 10)), "9-display-picker");
    EXPECT_LT(pickerFrame.bottom(), harness.globalRect("screen").top()) << "above the Screen button";
    // Each picture fills its 160 × 100 box (the monitors have its shape) up to the straight edges,
    // and its corners are rounded off: the picker's dark glass shows there.
    const QColor bright(240, 200, 40);
    std::vector<QQuickItem*> pictures;
    std::function<void(QQuickItem*)> find = [&](QQuickItem* item) {
        if (item->objectName() == QStringLiteral("picture"))
            pictures.push_back(item);
        for (QQuickItem* child : item->childItems())
            find(child);
    };
    find(window->contentItem());
    ASSERT_EQ(pictures.size(), 2u);
    for (QQuickItem* picture : pictures) {
        const QRect box =
            QRectF(window->position() + picture->mapToScene(QPointF(0, 0)), QSizeF(picture->width(), picture->height()))
                .toRect();
        ASSERT_EQ(box.size(), QSize(160, 100));
        for (const QPoint edge : {QPoint(box.left() + 1, box.center().y()), QPoint(box.center().x(), box.top() + 1),
                 QPoint(box.right() - 1, box.center().y()), QPoint(box.center().x(), box.bottom() - 1)})
            EXPECT_LT(distance(shot.pixelColor(edge), bright), 40) << "the picture at " << edge.x() << "," << edge.y();
        for (const QPoint corner : {box.topLeft() + QPoint(1, 1), box.topRight() + QPoint(-1, 1),
                 box.bottomLeft() + QPoint(1, -1), box.bottomRight() + QPoint(-1, -1)})
            EXPECT_LT(qGray(shot.pixel(corner)), 60) << "a rounded corner at " << corner.x() << "," << corner.y();
    }
    backdrop.hide();
    harness.model().setPhase(AppModel::Phase::ready());
    harness.settle();
}
