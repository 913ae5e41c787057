#pragma once
// The pickers' geometry rules, apart from any window so that tables can test them.
//
// Coordinates are points with the origin at the top left and y growing downwards: global ones
// (root-window pixels divided by the display scale) for selections and window frames, view-local
// ones (origin at the top left of one display) inside an overlay.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/capture/CaptureTarget.h"

namespace corvandel {

struct PointXY {
    double x = 0;
    double y = 0;
    bool operator==(const PointXY&) const = default;
};

double maxX(const PointRect& r);
double maxY(const PointRect& r);
bool isEmpty(const PointRect& r);
bool contains(const PointRect& r, PointXY p);
PointRect translated(const PointRect& r, double dx, double dy);
// Empty (zero size at a's origin) when they do not meet.
PointRect intersection(const PointRect& a, const PointRect& b);
// The smallest rectangle with whole-number origin and size that holds `r`.
PointRect integral(const PointRect& r);
// The rectangle between two points, whichever way round.
PointRect spanned(PointXY a, PointXY b);

// The area picker's ratio lock. The raw text is also its button's title.
enum class Aspect { wide, tall, square, classic, free };
inline constexpr std::array<Aspect, 5> allAspects = {
    Aspect::wide, Aspect::tall, Aspect::square, Aspect::classic, Aspect::free};
std::string_view rawValue(Aspect aspect);
std::optional<Aspect> aspectFromRaw(std::string_view raw);
// Width over height; nothing for `free`.
std::optional<double> ratio(Aspect aspect);

// `r` grown on its short side to `ratio` about the fixed corner `anchor`, keeping the side of the
// anchor it lies on, made integral. A rectangle 1 pt high or less counts as having ratio = width.
PointRect fitted(const PointRect& r, double ratio, PointXY anchor);
// The selection after the lock changes to `aspect`: its top-left corner stays; not clipped.
PointRect withAspect(const PointRect& r, Aspect aspect);

// What one press on an area overlay does.
struct AreaPress {
    enum class Kind { corner, draw, move };
    Kind kind = Kind::draw;
    PointXY start;        // where the press went down
    PointXY fixedCorner;  // corner: the corner opposite the one grabbed
    PointRect original;   // the local selection at the press
};

// Corners grab within this distance.
inline constexpr double cornerGrabDistance = 12;
// A press at `p` (view points) on a view whose local selection is `local`.
AreaPress pressAt(const std::optional<PointRect>& local, PointXY p);
// The view-local selection while the press is dragged to `p`, before the move to global points
// (locked to `aspect` for corners and drawing, kept on the view of size `bounds`).
PointRect dragTo(const AreaPress& press, PointXY p, Aspect aspect, double boundsWidth, double boundsHeight);

// The smallest area a take records, in points, measured on the selection clipped to its display.
inline constexpr double minimumAreaSide = 32;
// The confirmed area: `selection` (global) clipped to `screenFrame` (global), in that display's
// points with its origin at the display's top left, made integral; nothing when the clipped
// selection is narrower or lower than the minimum.
std::optional<PointRect> confirmedArea(const PointRect& selection, const PointRect& screenFrame);

// "1600 × 900": the selection's size in pixels at `scale`, halves rounded away from zero.
std::string pixelSizeText(const PointRect& local, double scale);
// The size tag above the selection's top edge, right edges flush.
PointRect sizeTagRect(const PointRect& local, double textWidth);
// The control strip's top-left corner: 10 pt below the selection, or inside it 10 pt above its
// bottom edge when it would come closer than 10 pt to the bottom of the view.
PointXY controlStripOrigin(const PointRect& local, double stripWidth, double stripHeight, double boundsHeight);

// The hint label's box: 28 pt wider than the wider text, always 52 pt high, centred on `centre`.
PointRect labelBox(PointXY centre, double titleWidth, double detailWidth);
// The window picker's label centre for a window at `frame` (view points): its middle, but at least
// 40 pt above its bottom edge and, where possible, 40 pt below its top edge.
PointXY windowLabelCentre(const PointRect& frame);

// One window the window picker offers.
struct WindowCandidate {
    CaptureWindow window;
    PointRect frame;  // global points
    std::string name;
};
// "Application — Title", or the application alone when the title is empty.
std::string candidateName(const std::string& applicationName, const std::string& title);
// Windows larger than this in both directions are offered.
inline constexpr double smallestOfferedSide = 60;
// The windows to offer, front-most first, from the window list (front first, root pixels): leaves
// out `ownProcessId`'s windows and the ids in `leftOut` (own and overlay windows, docks, desktops),
// and windows of 60 pt or less either way at `scale`.
std::vector<WindowCandidate> windowCandidates(const std::vector<CaptureWindow>& frontFirst, int ownProcessId,
    const std::vector<std::uint32_t>& leftOut, double scale);
// The front-most candidate holding the global point.
std::optional<std::size_t> candidateAt(const std::vector<WindowCandidate>& candidates, PointXY global);
// Tab: the next candidate, the front-most one first; nothing with no candidates.
std::optional<std::size_t> nextCandidate(std::optional<std::size_t> current, std::size_t count);

// The camera bubble's first place on a screen whose visible area is `visible`: 40 pt in from its
// right edge and 40 pt up from its bottom edge.
PointXY bubbleOrigin(const PointRect& visible, double side);

}  // namespace corvandel
