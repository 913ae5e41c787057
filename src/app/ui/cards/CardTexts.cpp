/*
 * Chooses the words, symbols, colours and pills of the cards from plain structs, without touching
 * the model or Qt. updateTitle, updateDetail and updateLook each switch on the same offer kind and
 * together fill one card, so a new kind needs a case in all three. Pill texts are more than
 * labels: CardRules::updateAnswer compares the update card's answers with them.
 */
#include "app/ui/cards/CardTexts.h"

#include <algorithm>
#include <cmath>

#include "app/ui/ToolbarRules.h"
#include "core/Format.h"

namespace corvandel::cards {

std::string shortClock(double seconds)
{
    // Rounds to the nearest second, where toolbar::clock truncates, and has no hours: 59.6 gives
    // "1:00" and 3725 gives "62:05".
    const auto s = static_cast<long long>(std::llround(seconds));
    return formatC("%lld:%02lld", s / 60, s % 60);
}

std::string quitTitle(const QuitPromptText& prompt, bool paused)
{
    // `paused` matters only for a recording; the uploads prompt ignores it.
    if (!prompt.uploads)
        return paused ? "A paused recording is open" : "You are recording";
    return std::to_string(prompt.jobs) + " upload" + (prompt.jobs == 1 ? "" : "s") + " still waiting";
}

std::string quitDetail(const QuitPromptText& prompt, double elapsed)
{
    if (!prompt.uploads)
        return toolbar::clock(elapsed) +
            " so far. Save it — what is not up yet goes up the next time Corvandel opens — or throw it away.";
    // 1,572,864 bytes read "1.5 MB", as the unit is 1,048,576 bytes.
    return formatC("%.1f MB", double(prompt.bytes) / 1048576.0) +
        " has not reached the cloud yet. It stays on this computer and goes up the next time Corvandel opens.";
}

std::vector<Pill> quitPills(const QuitPromptText& prompt, bool paused)
{
    if (prompt.uploads)
        return {{"Cancel", false}, {"Quit", true}};
    // The paused state changes just the first label. In both lists the primary pill comes last.
    return {{paused ? "Keep it open" : "Keep recording", false}, {"Discard & quit", false}, {"Save & quit", true}};
}

std::string updateTitle(const UpdateOffer& offer)
{
    switch (offer.kind) {
    case UpdateOffer::Kind::found:
        return "Corvandel " + offer.text + " is available";
    case UpdateOffer::Kind::downloading:
        return "Downloading Corvandel…";
    case UpdateOffer::Kind::failed:
        return "The update did not go through";
    case UpdateOffer::Kind::checking:
        return "Looking for an update…";
    case UpdateOffer::Kind::installing:
        return "Installing Corvandel…";
    case UpdateOffer::Kind::upToDate:
        return "Corvandel is up to date";
    }
    return {};
}

std::string updateDetail(const UpdateOffer& offer, const std::string& version)
{
    switch (offer.kind) {
    case UpdateOffer::Kind::found:
        // The order of these checks matters. An offer to install anew may also carry a page, so it
        // is tested first; otherwise it would get the next text, which belongs to a copy that has
        // a page but is not marked for a new install.
        if (offer.installAnew)
            return offer.informationURL.empty()
                ? "This installation cannot update itself. Install the new version from where you got this one."
                : "This installation cannot update itself. Install the new version from its page.";
        if (!offer.informationURL.empty())
            return "This copy of Corvandel cannot replace itself; the version's page tells how to get it. Skip it and "
                   "this version is never offered again.";
        return "Installing takes a few seconds and reopens Corvandel. Skip it and this version is never offered again.";
    case UpdateOffer::Kind::downloading:
        if (!offer.fraction)
            return "Corvandel reopens once it is installed.";
        // Truncating keeps the text from running ahead: 0.999 reads "99%", and 100 appears only
        // once the fraction reaches 1.
        return std::to_string(static_cast<long long>(std::trunc(*offer.fraction * 100))) +
            "% — Corvandel reopens once it is installed.";
    case UpdateOffer::Kind::failed:
        return offer.text;
    case UpdateOffer::Kind::checking:
        return "Asking the server whether there is a newer Corvandel.";
    case UpdateOffer::Kind::installing:
        return "Corvandel closes and comes back on the new version. Nothing waiting to upload is lost.";
    case UpdateOffer::Kind::upToDate:
        return "Version " + version + " is the newest there is.";
    }
    return {};
}

UpdateLook updateLook(const UpdateOffer& offer)
{
    UpdateLook look;
    switch (offer.kind) {
    case UpdateOffer::Kind::found:
        // The second pill depends on the page alone: an offer with a page opens it, whether or not
        // it must be installed anew, and one without a page installs.
        look = {"arrow.down.circle", "accent", false, 0, true,
            {{"Skip this version", false},
                {offer.informationURL.empty() ? "Install & relaunch" : "Open the page", true}}};
        // Nothing to install here, and without a page nothing to open.
        if (offer.installAnew && offer.informationURL.empty())
            look.pills.pop_back();
        break;
    // Without a fraction the bar stands at 0.08, so it is not empty while the progress is unknown.
    // A reported 1.3 is drawn as 1.
    case UpdateOffer::Kind::downloading:
        // The bar never runs past the track, whatever the framework reports.
        look = {"arrow.down.circle", "accent", true, std::clamp(offer.fraction.value_or(0.08), 0.0, 1.0), true, {}};
        break;
    case UpdateOffer::Kind::failed:
        // There is no close cross here because "Not now" does the same: updateAnswer dismisses the
        // offer for both.
        look = {"exclamationmark.triangle", "warn", false, 0, false, {{"Not now", false}, {"Try again", true}}};
        break;
    case UpdateOffer::Kind::checking:
        look = {"arrow.triangle.2.circlepath", "dim", false, 0, true, {}};
        break;
    case UpdateOffer::Kind::installing:
        // With neither cross nor pills, the card offers no answer while the installation runs.
        look = {"gearshape.2", "accent", false, 0, false, {}};
        break;
    case UpdateOffer::Kind::upToDate:
        look = {"checkmark.circle", "live", false, 0, true, {}};
        break;
    }
    return look;
}

UploadLine doneUploadLine(std::int64_t segments, std::int64_t pending, const UploadLoss& lost)
{
    // Pending uploads are told first, so a loss shows only once nothing is waiting any more.
    if (pending != 0)
        return {"icloud.and.arrow.up", "Finishing upload — " + std::to_string(pending) + " to go", true};
    const std::string why = lossReasonText(lost.reason);
    // Comes before the segment count, as a recording lost whole needs no numbers.
    if (lost.wholeRecording)
        return {"exclamationmark.triangle", "Not in the cloud — " + why, true};
    if (lost.segments > 0) {
        // Keeps the total from falling below the loss: 3 segments with 5 lost read "5 of 5", not
        // "5 of 3".
        const std::int64_t made = std::max(segments, lost.segments);
        return {"exclamationmark.triangle",
            "Not in the cloud — " + std::to_string(lost.segments) + " of " + std::to_string(made) + " segments: " + why,
            true};
    }
    // Nothing is pending or lost at this point, so the same number stands on both sides: "12 of
    // 12".
    return {"checkmark", "In the cloud — " + std::to_string(segments) + " of " + std::to_string(segments) + " segments",
        false};
}

std::string cutOffTitle(const CutOffRecording& recording)
{
    return recording.title.empty() ? "Untitled recording" : recording.title;
}

std::string cutOffLine(const CutOffRecording& recording)
{
    const std::string segments =
        std::to_string(recording.lostSegments) + " of " + std::to_string(recording.segmentCount) + " segments";
    // The case with both losses must come first, or the check for a lost start alone would catch
    // it and drop the segment count. The last text is for lost segments whose start was kept.
    if (recording.lostSegments > 0 && recording.initLost)
        return segments + " were lost and it cannot be played: the program ended without saving them";
    if (recording.initLost)
        return "It cannot be played: the program ended without saving its start";
    return segments + " were lost: the program ended without saving them";
}

}  // namespace corvandel::cards
