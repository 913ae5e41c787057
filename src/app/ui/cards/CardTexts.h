#pragma once
// What the toolbar's cards say: the quit card, the update card and the done card. Pure functions,
// so that table tests reach them; the cards only show their results.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/UpdateOffer.h"
#include "core/upload/UploadStatus.h"

namespace corvandel::cards {

// "2:14": whole seconds rounded half away from zero, minutes unpadded and never an hours field.
// `seconds` is finite and not negative.
std::string shortClock(double seconds);

// ---- Quit card ----

struct QuitPromptText {
    bool uploads = false;  // the waiting-uploads form; else the open take's
    std::int64_t jobs = 0;
    std::int64_t bytes = 0;
};

struct Pill {
    std::string text;
    bool primary = false;
    bool operator==(const Pill&) const = default;
};

std::string quitTitle(const QuitPromptText& prompt, bool paused);
std::string quitDetail(const QuitPromptText& prompt, double elapsed);
std::vector<Pill> quitPills(const QuitPromptText& prompt, bool paused);

// ---- Update card ----

struct UpdateLook {
    std::string symbol;  // a symbol name of Symbols.h
    std::string colour;  // "accent", "warn", "dim" or "live"
    bool bar = false;    // the download's progress bar
    double barFraction = 0;
    bool closeCross = false;
    std::vector<Pill> pills;
};

std::string updateTitle(const UpdateOffer& offer);
// `version` is the updater's version text, shown by the up-to-date form.
std::string updateDetail(const UpdateOffer& offer, const std::string& version);
UpdateLook updateLook(const UpdateOffer& offer);

// ---- Done card ----

struct UploadLine {
    std::string symbol;
    std::string text;
    bool warn = false;  // the warn colour; else the live colour
    bool operator==(const UploadLine&) const = default;
};

// `lost`: what of the take will never reach the service (dropped, or refused for good or by the
// plan); "In the cloud" only when nothing was lost.
UploadLine doneUploadLine(std::int64_t segments, std::int64_t pending, const UploadLoss& lost);

// ---- Cut-off card: a recording an earlier run ended before saving all of it ----

// The recording's title, or "Untitled recording" when the spool did not keep one.
std::string cutOffTitle(const CutOffRecording& recording);
// "2 of 7 segments were lost: the program ended without saving them".
std::string cutOffLine(const CutOffRecording& recording);

}  // namespace corvandel::cards
