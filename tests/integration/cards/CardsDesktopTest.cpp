/*
 * Drives the toolbar's done and quit cards with clicks and typed keys, and checks the words shown,
 * the model's phase and what reaches the desktop. Each test builds a harness, gives its model a
 * ClipboardDesktop and records a take before it stops or closes. That desktop keeps the calls for
 * the assertions and also passes copies to the real clipboard, which xclip reads back. It is a
 * local made after the harness and so destroyed first, which is why each test ends by giving the
 * model the harness's own desktop again.
 */
#include <QClipboard>
#include <QGuiApplication>
#include <QQuickItem>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>

#include "ToolbarHarness.h"
#include "app/shell/QtDesktopServices.h"
#include "app/shell/Termination.h"

using namespace corvandel;
using namespace corvandel::testing;
using Kind = AppModel::PhaseKind;

namespace {

std::string text(QQuickItem* item)
{
    // A missing item reads as "(none)", so a comparison fails with a clear message instead of a
    // null dereference.
    return item ? item->property("text").toString().toStdString() : std::string("(none)");
}

// The desktop as the program's shell gives it: copies go through the shell's own clipboard code,
// and the termination first writes what waits to go up into the spool.
class ClipboardDesktop : public RecordingDesktop {
public:
    explicit ClipboardDesktop(AppModel& model)
        : model_(model)
    { }
    void copyToClipboard(const std::string& words) override
    {
        RecordingDesktop::copyToClipboard(words);
        shell_.copyToClipboard(words);
    }
    void terminate() override
    {
        // Persisting comes first, so when a test sees the termination counted, the queue has
        // already been told to write.
        model_.queue().persistAll();
        RecordingDesktop::terminate();
    }

private:
    AppModel& model_;
    // Must stay declared before shell_, which is built from it: members are initialised in
    // declaration order.
    Termination termination_{[] { return 0; }};
    QtDesktopServices shell_{termination_};
};

// xclip asks this process for the clipboard, so the event loop turns while it runs.
std::string readClipboard(const std::vector<std::string>& arguments)
{
    // Running xclip on this thread would stall both sides, as the clipboard's owner answers from
    // its event loop. get() also rethrows what the command threw.
    auto reading = std::async(std::launch::async, [arguments] { return toolbarDesktop().run(arguments); });
    while (reading.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        ToolbarHarness::pump(10);
    return reading.get();
}

int spoolRecordsOf(const std::filesystem::path& spool, const std::string& recordingId)
{
    int count = 0;
    std::error_code ignored;
    // With the error code, a missing spool folder gives an empty walk and a count of zero.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(spool, ignored)) {
        if (entry.path().extension() != ".json")
            continue;
        std::ifstream in(entry.path());
        const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The id may stand anywhere in the text, and a file counts once however often it holds it.
        if (body.find(recordingId) != std::string::npos)
            ++count;
    }
    return count;
}

void recordATake(ToolbarHarness& harness)
{
    harness.click("record");
    // ASSERT_TRUE returns from the enclosing function, so this helper has to be void.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::recording; }, 10));
    harness.settle();
}

}  // namespace

// The steps share one take and one desktop, so the counts add up: two copies, one editor opening.
TEST(DoneCard, CopyLinkLeavesOnePlainTextItemAndTheTitleRenames)
{
    ToolbarHarness harness;
    harness.configure(false);
    ClipboardDesktop desktop(harness.model());
    harness.model().setDesktop(&desktop);
    recordATake(harness);
    harness.click("stop");
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::done; }, 15));
    harness.settle();
    ASSERT_TRUE(harness.item("doneCard"));
    const std::string id = harness.model().take()->id;
    EXPECT_EQ(text(harness.item("copyLink")), "Copy link");

    harness.click("copyLink");
    harness.settle();
    ASSERT_EQ(desktop.copied.size(), 1u);
    EXPECT_EQ(text(harness.item("copyLink")), "Copied");
    EXPECT_NE(desktop.copied[0].find(id), std::string::npos) << desktop.copied[0];

    const std::string link = readClipboard({"xclip", "-o", "-selection", "clipboard"});
    EXPECT_EQ(link, desktop.copied[0]);
    // TARGETS asks the clipboard's owner for the formats it offers, not for the text. The image/
    // entry below is a prefix, so it rules out every image type.
    const std::string targets = readClipboard({"xclip", "-o", "-selection", "clipboard", "-t", "TARGETS"});
    EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
    for (const char* other : {"text/html", "text/uri-list", "image/"})
        EXPECT_EQ(targets.find(other), std::string::npos) << other << " in " << targets;

    // Pressing it again copies again and stays "Copied".
    harness.click("copyLink");
    EXPECT_EQ(desktop.copied.size(), 2u);

    // A typed title goes to the model on Return.
    harness.click("titleField");
    // Selecting all first makes the typed words replace the title rather than add to it.
    toolbarDesktop().run({"xdotool", "key", "ctrl+a"});
    toolbarDesktop().run({"xdotool", "type", "--delay", "5", "Quarterly demo"});
    toolbarDesktop().run({"xdotool", "key", "Return"});
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().take()->title == "Quarterly demo"; }, 5))
        << harness.model().take()->title;

    // "Open in editor" renames first, then opens the editor.
    harness.click("titleField");
    toolbarDesktop().run({"xdotool", "key", "ctrl+a"});
    toolbarDesktop().run({"xdotool", "type", "--delay", "5", "Final cut"});
    // The keys arrive through the X server as events and must reach the field before the click: no
    // Return is sent here, so the click itself has to commit the text.
    ToolbarHarness::pump(100);
    harness.click("openEditor");
    // Read without waiting: the rename must be in the model by the time the click returns.
    EXPECT_EQ(harness.model().take()->title, "Final cut");
    ASSERT_EQ(desktop.opened.size(), 1u);
    EXPECT_NE(desktop.opened[0].find(id), std::string::npos) << desktop.opened[0];

    // Typing and then closing renames nothing.
    harness.click("titleField");
    toolbarDesktop().run({"xdotool", "type", "--delay", "5", " extra"});
    ToolbarHarness::pump(100);
    harness.click("cross");
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return harness.model().phaseKind() == Kind::ready; }));
    harness.model().setDesktop(&harness.desktop());
}

TEST(QuitCard, KeepRecordingThenSaveAndQuitPersistsTheUploads)
{
    ToolbarHarness harness;
    harness.configure(false);
    ClipboardDesktop desktop(harness.model());
    harness.model().setDesktop(&desktop);
    recordATake(harness);

    harness.click("close");
    harness.settle();
    ASSERT_TRUE(harness.item("quitCard"));
    EXPECT_EQ(text(harness.item("quitCard", "title")), "You are recording");
    EXPECT_EQ(text(harness.item("pill0")), "Keep recording");

    // Pausing behind the open card turns its words.
    harness.model().togglePause();
    harness.settle();
    EXPECT_EQ(text(harness.item("quitCard", "title")), "A paused recording is open");
    EXPECT_EQ(text(harness.item("pill0")), "Keep it open");
    // Resumes the take, so that it is recording again when the card is dismissed below.
    harness.model().togglePause();
    harness.settle();

    harness.click("pill0");
    harness.settle();
    EXPECT_FALSE(harness.model().quitPrompt());
    EXPECT_FALSE(harness.item("quitCard"));
    EXPECT_EQ(harness.model().phaseKind(), Kind::recording) << "the take goes on";
    EXPECT_EQ(desktop.terminations, 0);

    const std::string id = harness.model().take()->id;
    harness.click("close");
    harness.settle();
    EXPECT_EQ(text(harness.item("pill2")), "Save & quit");
    harness.click("pill2");
    EXPECT_FALSE(harness.model().quitPrompt());
    EXPECT_NE(harness.model().phaseKind(), Kind::recording);
    // The queue never sends here, so the program ends after its 8 s wait for the drain.
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return desktop.terminations == 1; }, 20));
    EXPECT_EQ(harness.model().phaseKind(), Kind::done) << "finished, not thrown away";
    // The files are counted next, so the writes have to be finished first.
    harness.model().queue().persistAllAndWait();
    // The take's records (create, segments, finish) wait in the spool for the next start.
    EXPECT_GE(spoolRecordsOf(harness.folder(), id), 3);
    harness.model().setDesktop(&harness.desktop());
}

// The desktop's terminate() leaves the process running, so one harness can go through two quits
// and the count climbs from 1 to 2.
TEST(QuitCard, DiscardAndQuitThenTheUploadsForm)
{
    ToolbarHarness harness;
    harness.configure(false);
    ClipboardDesktop desktop(harness.model());
    harness.model().setDesktop(&desktop);
    recordATake(harness);
    const std::string id = harness.model().take()->id;

    harness.click("close");
    harness.settle();
    EXPECT_EQ(text(harness.item("pill1")), "Discard & quit");
    harness.click("pill1");
    EXPECT_FALSE(harness.model().quitPrompt());
    EXPECT_FALSE(harness.model().take()) << "the take is thrown away";
    ASSERT_TRUE(ToolbarHarness::waitFor([&] { return desktop.terminations == 1; }, 10));
    harness.settle();

    // Jobs still wait (the thrown-away take's delete): the close button asks about them.
    harness.model().setUpload([] {
        // A fixed status makes the card's words predictable: memory and disk are added, 1048576 +
        // 524288 = 1572864 bytes, which is 1.5 times 1048576 and reads as 1.5 MB.
        UploadStatus status;
        status.pendingJobs = 2;
        status.memoryBytes = 1048576;
        status.diskBytes = 524288;
        return status;
    }());
    harness.click("close");
    harness.settle();
    // No take is open now, so the same close button brings up the uploads form, whose pills carry
    // other words.
    ASSERT_TRUE(harness.item("quitCard"));
    EXPECT_EQ(text(harness.item("quitCard", "title")), "2 uploads still waiting");
    EXPECT_EQ(text(harness.item("quitCard", "detail")),
        "1.5 MB has not reached the cloud yet. It stays on this computer and goes up the next time Corvandel opens.");
    harness.click("pill0");  // Cancel
    harness.settle();
    EXPECT_FALSE(harness.model().quitPrompt());
    // Still the one termination from the discard: cancelling adds none.
    EXPECT_EQ(desktop.terminations, 1);

    harness.click("close");
    harness.settle();
    EXPECT_EQ(text(harness.item("pill1")), "Quit");
    harness.click("pill1");
    EXPECT_FALSE(harness.model().quitPrompt());
    EXPECT_TRUE(ToolbarHarness::waitFor([&] { return desktop.terminations == 2; }, 5));
    harness.model().setDesktop(&harness.desktop());
}
