/*
 * Holds the pickers' arithmetic as functions without shared state, with y growing downwards. For
 * an area, pressAt() classifies a mouse press, dragTo() turns that press and the current pointer
 * into a selection, and confirmedArea() converts the global selection to whole points on its
 * monitor. For windows, windowCandidates() filters a front-first list that candidateAt() and
 * nextCandidate() then index. The rest places labels, tags and the control strip.
 */
#include "app/pickers/PickerGeometry.h"

#include <algorithm>
#include <cmath>

namespace corvandel {
namespace {

// Sums of fractional display origins leave noise in the last bits; it must not add a whole point.
constexpr double roundingSlack = 1e-9;

double distance(PointXY a, PointXY b)
{
    return std::hypot(a.x - b.x, a.y - b.y);
}

}  // namespace

double maxX(const PointRect& r)
{
    return r.x + r.width;
}

double maxY(const PointRect& r)
{
    return r.y + r.height;
}

bool isEmpty(const PointRect& r)
{
    return r.width <= 0 || r.height <= 0;
}

bool contains(const PointRect& r, PointXY p)
{
    // Left and top edges belong to the rectangle, right and bottom do not, so a point on the
    // border between two adjoining monitors is in just one. An empty rectangle contains nothing.
    return p.x >= r.x && p.x < maxX(r) && p.y >= r.y && p.y < maxY(r);
}

PointRect translated(const PointRect& r, double dx, double dy)
{
    return {r.x + dx, r.y + dy, r.width, r.height};
}

PointRect intersection(const PointRect& a, const PointRect& b)
{
    const double left = std::max(a.x, b.x);
    const double top = std::max(a.y, b.y);
    const double right = std::min(maxX(a), maxX(b));
    const double bottom = std::min(maxY(a), maxY(b));
    // Rectangles that only touch count as apart. The empty result keeps a's origin.
    if (right <= left || bottom <= top)
        return {a.x, a.y, 0, 0};
    return {left, top, right - left, bottom - top};
}

// Rounds outwards, so no part of the input is lost: x 10.2 with width 20.5 spans 10.2 to 30.7 and
// becomes 10 to 31, width 21. A negative size comes out as zero.
PointRect integral(const PointRect& r)
{
    const double left = std::floor(r.x + roundingSlack);
    const double top = std::floor(r.y + roundingSlack);
    const double right = std::ceil(maxX(r) - roundingSlack);
    const double bottom = std::ceil(maxY(r) - roundingSlack);
    return {left, top, std::max(0.0, right - left), std::max(0.0, bottom - top)};
}

PointRect spanned(PointXY a, PointXY b)
{
    return {std::min(a.x, b.x), std::min(a.y, b.y), std::fabs(a.x - b.x), std::fabs(a.y - b.y)};
}

std::string_view rawValue(Aspect aspect)
{
    switch (aspect) {
    case Aspect::wide:
        return "16:9";
    case Aspect::tall:
        return "9:16";
    case Aspect::square:
        return "1:1";
    case Aspect::classic:
        return "4:3";
    case Aspect::free:
        return "Free";
    }
    return "Free";
}

std::optional<Aspect> aspectFromRaw(std::string_view raw)
{
    // The match is exact, so "Free" is found and "free" gives nothing.
    for (Aspect aspect : allAspects)
        if (rawValue(aspect) == raw)
            return aspect;
    return std::nullopt;
}

std::optional<double> ratio(Aspect aspect)
{
    switch (aspect) {
    case Aspect::wide:
        return 16.0 / 9.0;
    case Aspect::tall:
        return 0.5625;
    case Aspect::square:
        return 1.0;
    case Aspect::classic:
        return 4.0 / 3.0;
    case Aspect::free:
        return std::nullopt;
    }
    return std::nullopt;
}

// Grows the side that is too short and never shrinks the other: 320 by 100 at 16:9 has ratio 3.2,
// so the height becomes 180. A height of 1 or less is treated as 1 in the comparison, which avoids
// dividing by zero. The anchor stays put and the box extends to the side of it where r lies.
PointRect fitted(const PointRect& r, double ratio, PointXY anchor)
{
    const double current = r.height <= 1 ? r.width : r.width / r.height;
    double width = r.width;
    double height = r.height;
    if (current > ratio)
        height = r.width / ratio;
    else
        width = ratio * r.height;
    const double x = r.x < anchor.x - 0.5 ? anchor.x - width : anchor.x;
    const double y = r.y < anchor.y - 0.5 ? anchor.y - height : anchor.y;
    return integral({x, y, width, height});
}

PointRect withAspect(const PointRect& r, Aspect aspect)
{
    const auto q = ratio(aspect);
    // Anchored at its top left corner, the selection grows to the right or downwards.
    return q ? fitted(r, *q, {r.x, r.y}) : r;
}

AreaPress pressAt(const std::optional<PointRect>& local, PointXY p)
{
    AreaPress press;
    press.start = p;
    if (local) {
        const PointRect& l = *local;
        press.original = l;
        // Bottom left, bottom right, top left, top right: a tiny selection gives the first.
        const PointXY corners[] = {{l.x, maxY(l)}, {maxX(l), maxY(l)}, {l.x, l.y}, {maxX(l), l.y}};
        // Corners are tested before the inside, so a press just within a corner resizes instead of
        // moving.
        for (const PointXY& corner : corners) {
            if (distance(corner, p) < cornerGrabDistance) {
                press.kind = AreaPress::Kind::corner;
                // The opposite corner stays fixed. For x 100 to 300 and y 100 to 250, grabbing
                // bottom left (100, 250) fixes (300, 100).
                press.fixedCorner = {l.x != corner.x ? l.x : maxX(l), l.y != corner.y ? l.y : maxY(l)};
                return press;
            }
        }
        if (contains(l, p)) {
            press.kind = AreaPress::Kind::move;
            return press;
        }
    }
    press.kind = AreaPress::Kind::draw;
    return press;
}

PointRect dragTo(const AreaPress& press, PointXY p, Aspect aspect, double boundsWidth, double boundsHeight)
{
    PointRect r;
    PointXY anchor;
    switch (press.kind) {
    case AreaPress::Kind::corner:
        r = spanned(press.fixedCorner, p);
        anchor = press.fixedCorner;
        break;
    case AreaPress::Kind::draw:
        r = spanned(press.start, p);
        anchor = press.start;
        break;
    case AreaPress::Kind::move:
        r = translated(press.original, p.x - press.start.x, p.y - press.start.y);
        // A 200 wide selection dragged to x 1800 on a 1920 wide monitor stops at 1720. Zero wins
        // if the selection is wider than the bounds.
        r.x = std::max(0.0, std::min(r.x, boundsWidth - r.width));
        r.y = std::max(0.0, std::min(r.y, boundsHeight - r.height));
        break;
    }
    if (press.kind != AreaPress::Kind::move)
        if (const auto q = ratio(aspect))
            r = fitted(r, *q, anchor);
    // Clipping comes last because fitting may have grown the box past an edge.
    return intersection(r, {0, 0, boundsWidth, boundsHeight});
}

std::optional<PointRect> confirmedArea(const PointRect& selection, const PointRect& screenFrame)
{
    const PointRect clipped = intersection(selection, screenFrame);
    // The sides are tested before rounding, so a selection slightly too small is not rounded up
    // into an accepted one.
    if (clipped.width < minimumAreaSide || clipped.height < minimumAreaSide)
        return std::nullopt;
    return integral(translated(clipped, -screenFrame.x, -screenFrame.y));
}

std::string pixelSizeText(const PointRect& local, double scale)
{
    return std::to_string(std::lround(local.width * scale)) + " \u00d7 " +
        std::to_string(std::lround(local.height * scale));
}

PointRect sizeTagRect(const PointRect& local, double textWidth)
{
    // The tag is right-aligned with the selection and its bottom edge sits 6 pt above it.
    return {maxX(local) - textWidth - 12, local.y - 6 - 20, textWidth + 12, 20};
}

PointXY controlStripOrigin(const PointRect& local, double stripWidth, double stripHeight, double boundsHeight)
{
    double y = maxY(local) + 10;
    // Without room below, the strip moves inside the selection. With bounds 1080, strip 40 and
    // selection bottom 1040, it would end at 1090, past 1070, so y becomes 990.
    if (y + stripHeight > boundsHeight - 10)
        y = maxY(local) - 10 - stripHeight;
    return {std::round(local.x + local.width / 2 - stripWidth / 2), y};
}

PointRect labelBox(PointXY centre, double titleWidth, double detailWidth)
{
    const double width = std::max(titleWidth, detailWidth) + 28;
    return {centre.x - width / 2, centre.y - 26, width, 52};
}

PointXY windowLabelCentre(const PointRect& frame)
{
    const double middle = frame.y + frame.height / 2;
    // From a height of 80 up this is the plain middle. A lower frame gets 40 above its bottom: y
    // 100 and height 60 give 120.
    return {frame.x + frame.width / 2, std::min(maxY(frame) - 40, std::max(middle, frame.y + 40))};
}

std::string candidateName(const std::string& applicationName, const std::string& title)
{
    return title.empty() ? applicationName : applicationName + " \u2014 " + title;
}

std::vector<WindowCandidate> windowCandidates(const std::vector<CaptureWindow>& frontFirst, int ownProcessId,
    const std::vector<std::uint32_t>& leftOut, double scale)
{
    std::vector<WindowCandidate> candidates;
    for (const CaptureWindow& window : frontFirst) {
        // An ownProcessId of 0 switches this filter off.
        if (ownProcessId != 0 && window.processId == ownProcessId)
            continue;
        if (std::find(leftOut.begin(), leftOut.end(), window.id) != leftOut.end())
            continue;
        const PointRect frame{
            window.frame.x / scale, window.frame.y / scale, window.frame.width / scale, window.frame.height / scale};
        if (frame.width <= smallestOfferedSide || frame.height <= smallestOfferedSide)
            continue;
        candidates.push_back({window, frame, candidateName(window.applicationName, window.title)});
    }
    return candidates;
}

std::optional<std::size_t> candidateAt(const std::vector<WindowCandidate>& candidates, PointXY global)
{
    // The list is front first, so the first hit is the topmost window under the point.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (contains(candidates[i].frame, global))
            return i;
    return std::nullopt;
}

std::optional<std::size_t> nextCandidate(std::optional<std::size_t> current, std::size_t count)
{
    if (count == 0)
        return std::nullopt;
    // Wraps after the last: with 3 candidates, 2 is followed by 0. Without a current one it starts
    // at 0.
    return current ? (*current + 1) % count : 0;
}

PointXY bubbleOrigin(const PointRect& visible, double side)
{
    return {maxX(visible) - side - 40, maxY(visible) - 40 - side};
}

}  // namespace corvandel
