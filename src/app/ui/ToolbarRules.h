#pragma once
// The toolbar's rules that are not drawing: which meter bars light, what the upload badge says,
// the clock text, where the panel goes about its anchor, and the texts the bars compose. Pure
// functions, so that table tests reach them; the views only show their results.

#include <optional>
#include <string>
#include <string_view>

#include "core/FrameSize.h"
#include "core/upload/UploadStatus.h"

namespace corvandel::toolbar {

// ---- Meter ----

inline constexpr int meterBarCount = 7;

// How many of the seven bars are lit for a linear peak `level` (1.0 = full scale): bar i lights
// when the level, mapped from -60…0 dB onto 0…1, is strictly above (i + 1) / 8. Lit bars are
// always the leftmost ones, so a count says it all.
int meterLitBars(float level);

// ---- Upload badge ----

enum class BadgeState { live, catchingUp, offline };

struct Badge {
    BadgeState state = BadgeState::live;
    std::string symbol;  // a symbol name of Symbols.h
    std::string title;
    bool behind = false;  // draws the warn backdrop
    std::string detail;   // the second line
};

// `segments` is the current take's media segment count (0 without a take).
Badge uploadBadge(const UploadStatus& status, long long segments);

// ---- Clock ----

// "%02d:%02d" under an hour, else "%d:%02d:%02d"; seconds are truncated, never rounded up.
std::string clock(double seconds);

// ---- Countdown ----

// The part of the ring drawn for `count` seconds left out of three: 0…1.
double countdownArcFraction(int count);

// ---- Ready bar texts ----

std::string shortSizeName(SizeChoice choice);
// "1080p · 30".
std::string optionsLabel(SizeChoice choice, int fps);
// "Record screen (Alt+Super+R)".
std::string recordHelp(std::string_view modeRaw);
std::string frameRateTitle(int fps);
std::string codecTitle(VideoCodec codec);

// ---- Display picker ----

// The thumbnail's pixel height for a 320-pixel-wide picture of a display of the given points.
int thumbnailHeight(double pointWidth, double pointHeight);
// "1512×982".
std::string displaySizeText(double pointWidth, double pointHeight);

// ---- Placement ----

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
    bool operator==(const Rect&) const = default;
};

// Content of `width` × `height` scaled to fit `box` with its aspect kept (the whole of it shows),
// centred in the box; empty content gives an empty rectangle at the box's centre.
Rect fittedRect(double width, double height, const Rect& box);

// The anchor is the middle of the panel's bottom edge, in global coordinates with the origin at
// the top left (y grows downwards). Without a stored anchor it is the middle of the screen's
// usable area, 28 above its bottom.
Point defaultAnchor(const Rect& usableArea);

// The panel's frame for content of `width` × `height` about `anchor`: centred on x (the left edge
// rounded to a whole number, halves away from zero), its bottom edge on y, so that it grows
// upwards. Nothing when the content has no width yet (the frame is left alone).
std::optional<Rect> fitFrame(Point anchor, double width, double height);

// The clear margin about the toolbar's glass, inside its window (the root view's own margin): it
// holds the shadow, and may lie off the screen.
inline constexpr double glassMargin = 14;

// `frame` moved the least so that it lies wholly in `area`; a frame larger than the area keeps its
// left or top edge on the area's.
Rect keptWithin(const Rect& frame, const Rect& area);
// The same for a toolbar window, whose clear margin may lie outside `area`.
Rect glassKeptWithin(const Rect& frame, const Rect& area);

// The anchor a frame moved by someone else stands for.
Point anchorOfFrame(const Rect& frame);

// "{450, 200}" — the point's text form in the user defaults; whole numbers without decimals.
std::string anchorText(Point anchor);
// Reads "{x, y}" (blanks optional); nothing when the text is not of that form.
std::optional<Point> parseAnchorText(std::string_view text);

}  // namespace corvandel::toolbar
