/*
 * Checks the pure text and layout rules behind four cards: quit, update, upload-done and cut-off
 * recording. Plain values go in, and exact strings, pill lists, symbols and flags come out, so a
 * change of wording, rounding or pill order shows up here. Most tests walk a table of inputs with
 * their expected results, and a few direct checks pin pill lists or edge values. The tests share
 * no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "app/ui/cards/CardTexts.h"

using namespace corvandel;
using namespace corvandel::cards;

TEST(ShortClock, RoundsHalvesAwayFromZeroWithoutHours)
{
    // Rounding comes before the split into minutes and seconds, so 59.5 becomes 60 and reads 1:00,
    // never 0:60. Minutes are not folded into hours: 3725.4 rounds to 3725, which is 62 × 60 + 5
    // and gives 62:05. Minutes carry no leading zero, while seconds are padded to two digits.
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{134, "2:14"}, {59.4, "0:59"}, {59.5, "1:00"}, {3725, "62:05"}, {3725.4, "62:05"}, {0.4, "0:00"},
        {0.5, "0:01"}, {0, "0:00"}, {36000, "600:00"}};
    for (const auto& c : cases)
        EXPECT_EQ(shortClock(c.seconds), c.text) << c.seconds;
}

TEST(QuitCard, TextsOfBothForms)
{
    // The first member picks the form of the card: false is an open recording, true is waiting
    // uploads. The job and byte counts matter only to the second form, so they are zero here.
    const QuitPromptText recording{false, 0, 0};
    EXPECT_EQ(quitTitle(recording, true), "A paused recording is open");
    EXPECT_EQ(quitTitle(recording, false), "You are recording");
    // The clock in this sentence pads its minutes, so 134 seconds reads 02:14 here but 2:14 from
    // shortClock. The two formats are not interchangeable.
    EXPECT_EQ(quitDetail(recording, 134),
        "02:14 so far. Save it — what is not up yet goes up the next time Corvandel opens — or throw it away.");
    // The flag in each pill marks the one that stands out, and it comes last. Order is part of the
    // comparison, so moving a pill fails the test.
    EXPECT_EQ(quitPills(recording, true),
        (std::vector<Pill>{{"Keep it open", false}, {"Discard & quit", false}, {"Save & quit", true}}));
    // Only the first pill is compared for a recording that is not paused; its wording changes with
    // the paused flag.
    EXPECT_EQ(quitPills(recording, false).front().text, "Keep recording");

    // Sizes are counted in units of 1,048,576 bytes with one decimal: 9,400,000 / 1,048,576 is
    // 8.96 and reads 9.0, and 5,767,168 is exactly 5.5. One job takes the singular "upload", while
    // zero takes the plural.
    const struct {
        std::int64_t jobs, bytes;
        const char* title;
        const char* detailStart;
    } uploads[] = {{12, 9400000, "12 uploads still waiting", "9.0 MB has"},
        {1, 5767168, "1 upload still waiting", "5.5 MB has"}, {2, 1572864, "2 uploads still waiting", "1.5 MB has"},
        {0, 0, "0 uploads still waiting", "0.0 MB has"}};
    for (const auto& c : uploads) {
        const QuitPromptText prompt{true, c.jobs, c.bytes};
        EXPECT_EQ(quitTitle(prompt, false), c.title);
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the detail begins with this text. The full sentence is compared once, after the
        // loop.
        EXPECT_EQ(quitDetail(prompt, 0).rfind(c.detailStart, 0), 0u) << quitDetail(prompt, 0);
        EXPECT_EQ(quitPills(prompt, true), (std::vector<Pill>{{"Cancel", false}, {"Quit", true}}));
    }
    EXPECT_EQ(quitDetail({true, 2, 1572864}, 0),
        "1.5 MB has not reached the cloud yet. It stays on this computer and goes up the next time Corvandel opens.");
}

TEST(UpdateCard, TitleDetailAndLookOfEveryOffer)
{
    // One row per state, with variants where the offer's page or progress changes the result. The
    // fraction is a placeholder in rows without a bar, and the last column is the number of pills,
    // whose texts are compared after the loop.
    const struct {
        UpdateOffer offer;
        const char* title;
        const char* detail;
        const char* symbol;
        const char* colour;
        bool bar;
        double fraction;
        bool cross;
        size_t pills;
    } cases[] = {
        {UpdateOffer::found("0.4.0"), "Corvandel 0.4.0 is available",
            "Installing takes a few seconds and reopens Corvandel. Skip it and this version is never offered again.",
            "arrow.down.circle", "accent", false, 0, true, 2},
        {UpdateOffer::found("0.4.0", "https://example.invalid/0.4.0"), "Corvandel 0.4.0 is available",
            "This copy of Corvandel cannot replace itself; the version's page tells how to get it. Skip it and this "
            "version is never offered again.",
            "arrow.down.circle", "accent", false, 0, true, 2},
        {UpdateOffer::foundToInstallAnew("0.4.0", "https://example.invalid/0.4.0"), "Corvandel 0.4.0 is available",
            "This installation cannot update itself. Install the new version from its page.", "arrow.down.circle",
            "accent", false, 0, true, 2},
        {UpdateOffer::foundToInstallAnew("0.4.0", ""), "Corvandel 0.4.0 is available",
            "This installation cannot update itself. Install the new version from where you got this one.",
            "arrow.down.circle", "accent", false, 0, true, 1},
        {UpdateOffer::downloading(std::nullopt), "Downloading Corvandel…", "Corvandel reopens once it is installed.",
            "arrow.down.circle", "accent", true, 0.08, true, 0},
        {UpdateOffer::downloading(0.42), "Downloading Corvandel…", "42% — Corvandel reopens once it is installed.",
            "arrow.down.circle", "accent", true, 0.42, true, 0},
        {UpdateOffer::downloading(0.999), "Downloading Corvandel…", "99% — Corvandel reopens once it is installed.",
            "arrow.down.circle", "accent", true, 0.999, true, 0},
        {UpdateOffer::failed("The feed could not be read."), "The update did not go through",
            "The feed could not be read.", "exclamationmark.triangle", "warn", false, 0, false, 2},
        {UpdateOffer::checking(), "Looking for an update…", "Asking the server whether there is a newer Corvandel.",
            "arrow.triangle.2.circlepath", "dim", false, 0, true, 0},
        {UpdateOffer::installing(), "Installing Corvandel…",
            "Corvandel closes and comes back on the new version. Nothing waiting to upload is lost.", "gearshape.2",
            "accent", false, 0, false, 0},
        {UpdateOffer::upToDate(), "Corvandel is up to date", "Version 0.3.1 (12) is the newest there is.",
            "checkmark.circle", "live", false, 0, true, 0},
    };
    for (const auto& c : cases) {
        // Several rows share a title, so the trace narrows a failure to a kind of offer and the
        // mismatched text tells which row it was.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(updateTitle(c.offer), c.title);
        // The running version is passed for each offer but shows up only in the up-to-date text.
        EXPECT_EQ(updateDetail(c.offer, "0.3.1 (12)"), c.detail);
        const UpdateLook look = updateLook(c.offer);
        EXPECT_EQ(look.symbol, c.symbol);
        EXPECT_EQ(look.colour, c.colour);
        EXPECT_EQ(look.bar, c.bar);
        // A download of unknown size still shows a bar, with a fixed 0.08 filled and no percentage
        // in the text. A known fraction goes to the bar unrounded while the text cuts it down:
        // 0.999 reads 99%, so 100% is not announced early.
        if (c.bar) {
            EXPECT_DOUBLE_EQ(look.barFraction, c.fraction);
        }
        // A failed offer has no cross but can be put away with its "Not now" pill. While
        // installing there is neither cross nor pill, so the card offers no way to dismiss it.
        EXPECT_EQ(look.closeCross, c.cross);
        EXPECT_EQ(look.pills.size(), c.pills);
    }
    // The second pill follows what the offer can do: install in place, or open the version's page.
    // Skipping stays first in both cases.
    EXPECT_EQ(updateLook(UpdateOffer::found("1")).pills,
        (std::vector<Pill>{{"Skip this version", false}, {"Install & relaunch", true}}));
    EXPECT_EQ(updateLook(UpdateOffer::found("1", "https://example.invalid/1")).pills,
        (std::vector<Pill>{{"Skip this version", false}, {"Open the page", true}}));
    EXPECT_EQ(updateLook(UpdateOffer::foundToInstallAnew("1", "https://example.invalid/1")).pills,
        (std::vector<Pill>{{"Skip this version", false}, {"Open the page", true}}));
    EXPECT_EQ(
        updateLook(UpdateOffer::foundToInstallAnew("1", "")).pills, (std::vector<Pill>{{"Skip this version", false}}));
    EXPECT_EQ(updateLook(UpdateOffer::failed("x")).pills, (std::vector<Pill>{{"Not now", false}, {"Try again", true}}));
    // A fraction above 1 is clamped, so 1.7 fills the bar exactly once.
    EXPECT_DOUBLE_EQ(updateLook(UpdateOffer::downloading(1.7)).barFraction, 1.0) << "the bar stays on its track";
}

TEST(DoneCard, UploadLineForPendingAllUpAndLostSegments)
{
    using Reason = UploadLoss::Reason;
    const UploadLoss none;
    // The members are the number of lost segments, whether the whole recording was lost, the
    // reason and a message. The card's wording comes from the reason; the message does not appear
    // in the line.
    const UploadLoss planFull{2, false, Reason::planLimit, "This plan does not have room for more recording."};
    // Pending segments win over losses: with 3 still to go the line stays at "Finishing upload"
    // even when 2 are already lost. Once nothing is pending, a lost recording drops the counts,
    // and otherwise lost segments are set against the total. That total is raised to the loss when
    // the loss is larger, so 2 segments with 5 lost read "5 of 5". The last member of the line is
    // false only when all is up.
    const struct {
        std::int64_t segments, pending;
        UploadLoss lost;
        UploadLine line;
    } cases[] = {
        {34, 0, none, {"checkmark", "In the cloud — 34 of 34 segments", false}},
        {1, 0, none, {"checkmark", "In the cloud — 1 of 1 segments", false}},
        {34, 3, none, {"icloud.and.arrow.up", "Finishing upload — 3 to go", true}},
        {34, 3, planFull, {"icloud.and.arrow.up", "Finishing upload — 3 to go", true}},
        // What never reached the cloud is never reported as all up, and the card says why.
        {3, 0, planFull, {"exclamationmark.triangle", "Not in the cloud — 2 of 3 segments: the plan is full", true}},
        {34, 0, {3, false, Reason::bufferFull, "x"},
            {"exclamationmark.triangle", "Not in the cloud — 3 of 34 segments: the upload buffer was full", true}},
        {2, 0, {2, false, Reason::refused, "Server refused segment 0 (409)"},
            {"exclamationmark.triangle", "Not in the cloud — 2 of 2 segments: refused by the service", true}},
        {2, 0, {5, false, Reason::spoolDamaged, "x"},
            {"exclamationmark.triangle", "Not in the cloud — 5 of 5 segments: their saved copies were lost", true}},
        // The recording itself was refused: nothing of it is there, whatever its segments did.
        {1, 0, {1, true, Reason::planLimit, "x"},
            {"exclamationmark.triangle", "Not in the cloud — the plan is full", true}},
        {0, 0, {0, true, Reason::refused, "x"},
            {"exclamationmark.triangle", "Not in the cloud — refused by the service", true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(doneUploadLine(c.segments, c.pending, c.lost), c.line) << c.line.text;
}

TEST(CutOffCard, TitleAndWhatTheEndLost)
{
    // After the id and title come the total segments, the lost segments and whether the recording
    // is unplayable. Lost segments give the count, and the unplayable flag adds to that sentence.
    // With 0 lost and the flag set, the line speaks of the missing start instead of "0 of 0".
    const struct {
        CutOffRecording recording;
        std::string title;
        std::string line;
    } cases[] = {
        {{"rec_a", "Demo", 7, 2, false}, "Demo", "2 of 7 segments were lost: the program ended without saving them"},
        {{"rec_a", "Demo", 1, 1, false}, "Demo", "1 of 1 segments were lost: the program ended without saving them"},
        {{"rec_a", "", 5, 1, true}, "Untitled recording",
            "1 of 5 segments were lost and it cannot be played: the program ended without saving them"},
        {{"rec_a", "Demo", 0, 0, true}, "Demo", "It cannot be played: the program ended without saving its start"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cutOffTitle(c.recording), c.title);
        EXPECT_EQ(cutOffLine(c.recording), c.line);
    }
}
