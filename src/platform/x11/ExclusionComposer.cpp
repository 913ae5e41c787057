/*
 * Builds, on the X server, a pixmap of a screen area in which chosen top-level windows give way to
 * what lies under them. The constructor checks the extensions and fills the visual and format maps
 * that drawing relies on. compose() lists the root's children, turns the excluded ones into holes,
 * copies the root, then paints the background and the remaining windows through a clip that
 * confines them to the holes. The target pixmap, the bare desktop spot and the DAMAGE objects
 * outlive a call, so an unchanged layout reuses them. noteDamage() and takeDamage() tell whether
 * something under the holes has changed.
 */
#include "platform/x11/ExclusionComposer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shape.h>
#include <xcb/xfixes.h>

#include "platform/x11/WindowList.h"
#include "platform/x11/X11ScreenSource.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// A snapshot of one child of the root. The window can move or vanish right after it was taken.
struct Child {
    xcb_window_t window = 0;
    PixelRect frame;  // border included, root pixels
    int borderWidth = 0;
    xcb_visualid_t visual = 0;
    bool drawable = false;  // mapped, viewable, input-output
};

// Sends the requests for all windows first and collects the replies afterwards, so the wait is
// about one round trip and not two per window.
std::vector<Child> topLevelChildren(xcb_connection_t* c, xcb_window_t root)
{
    std::vector<Child> children;
    auto tree = xcbReply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
    if (!tree)
        return children;
    const xcb_window_t* windows = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributeCookies(static_cast<size_t>(count));
    std::vector<xcb_get_geometry_cookie_t> geometryCookies(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        attributeCookies[size_t(i)] = xcb_get_window_attributes(c, windows[i]);
        geometryCookies[size_t(i)] = xcb_get_geometry(c, windows[i]);
    }
    for (int i = 0; i < count; ++i) {
        auto attributes = xcbReply(xcb_get_window_attributes_reply(c, attributeCookies[size_t(i)], nullptr));
        auto geometry = xcbReply(xcb_get_geometry_reply(c, geometryCookies[size_t(i)], nullptr));
        // A window destroyed since the tree was read has no reply and is left out. Both replies
        // are fetched before this test, so neither cookie is left unread.
        if (!attributes || !geometry)
            continue;
        Child child;
        child.window = windows[i];
        child.borderWidth = geometry->border_width;
        // X reports the outer corner of the border but the size without it: a window 200 wide with
        // a border of 2 has a frame 204 wide.
        child.frame = {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
            geometry->height + 2 * geometry->border_width};
        child.visual = attributes->visual;
        child.drawable =
            attributes->map_state == XCB_MAP_STATE_VIEWABLE && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
        children.push_back(child);
    }
    return children;  // bottom to top
}

// A compositor's shadow reaches this far around a window; a spot farther away shows the desktop.
constexpr int shadowReach = 32;

// Fits a rectangle into the protocol's 16-bit fields while keeping its right and bottom edges
// where they can be kept. The size is measured from the clamped corner: x -40000 with width 50000
// ends at 10000, so it becomes x -32768 with width 42768. A rectangle wholly beyond the range gets
// size 0 and covers nothing.
xcb_rectangle_t xcbRectangle(const PixelRect& r)
{
    const long x = std::clamp<long>(r.x, INT16_MIN, INT16_MAX);
    const long y = std::clamp<long>(r.y, INT16_MIN, INT16_MAX);
    const long width = std::clamp<long>(long(r.x) + r.width - x, 0, UINT16_MAX);
    const long height = std::clamp<long>(long(r.y) + r.height - y, 0, UINT16_MAX);
    return {std::int16_t(x), std::int16_t(y), std::uint16_t(width), std::uint16_t(height)};
}

// The point of the root (inside `screen`) nearest the middle of `near` that no shown window
// covers, preferably well clear of them all; nothing when every point is covered.
std::optional<std::pair<int, int>> bareRootPoint(
    xcb_connection_t* c, const PixelRect& screen, const std::vector<PixelRect>& shown, const PixelRect& near)
{
    // One request holds the rectangles; a list too long for it (some thousands of windows) is
    // not searched.
    const std::size_t limit = (xcb_get_maximum_request_length(c) - 2) / 2;
    // Lengths are in 4-byte units: the request's head takes 2 and each rectangle 2. A maximum of
    // 65535 units therefore leaves room for 32766 rectangles.
    if (shown.size() > limit)
        return std::nullopt;
    const long middleX = near.x + near.width / 2;
    const long middleY = near.y + near.height / 2;
    // The first pass widens each frame by the shadow's reach, the second takes the bare frames and
    // runs only if the first left no spot. A window from x 100 to 300 blocks 68 to 332 in the
    // first pass.
    for (const int margin : {shadowReach, 0}) {
        std::vector<xcb_rectangle_t> covered;
        covered.reserve(shown.size());
        for (const PixelRect& frame : shown)
            covered.push_back(xcbRectangle(
                {frame.x - margin, frame.y - margin, frame.width + 2 * margin, frame.height + 2 * margin}));
        const xcb_xfixes_region_t bare = xcb_generate_id(c);
        const xcb_xfixes_region_t windows = xcb_generate_id(c);
        const xcb_rectangle_t whole = xcbRectangle(screen);
        xcb_xfixes_create_region(c, bare, 1, &whole);
        xcb_xfixes_create_region(c, windows, std::uint32_t(covered.size()), covered.data());
        // The server does the geometry: the screen minus the union of the windows, written back
        // into `bare`. Only the rectangles that remain travel to the client.
        xcb_xfixes_subtract_region(c, bare, windows, bare);
        auto region = xcbReply(xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, bare), nullptr));
        xcb_xfixes_destroy_region(c, windows);
        xcb_xfixes_destroy_region(c, bare);
        // Both regions are destroyed above this test, so a failed fetch leaves nothing behind on
        // the server.
        if (!region)
            return std::nullopt;
        const xcb_rectangle_t* pieces = xcb_xfixes_fetch_region_rectangles(region.get());
        std::optional<std::pair<int, int>> best;
        long bestDistance = 0;
        for (int i = 0; i < xcb_xfixes_fetch_region_rectangles_length(region.get()); ++i) {
            const xcb_rectangle_t& piece = pieces[i];
            if (piece.width == 0 || piece.height == 0)
                continue;
            // Clamping the middle into the piece gives the piece's nearest point. The far edge is
            // exclusive, hence the -1: for a middle at x 500 and a piece from 0 with width 400, x
            // is 399.
            const long x = std::clamp(middleX, long(piece.x), long(piece.x) + piece.width - 1);
            const long y = std::clamp(middleY, long(piece.y), long(piece.y) + piece.height - 1);
            const long distance = (x - middleX) * (x - middleX) + (y - middleY) * (y - middleY);
            // Squared distances order the same as real ones and need no root. On a tie the earlier
            // piece stays.
            if (!best || distance < bestDistance) {
                best = std::make_pair(int(x), int(y));
                bestDistance = distance;
            }
        }
        if (best)
            return best;
    }
    return std::nullopt;
}

// The pixel of `drawable` at (x, y), of a screen of `depth` bits; nothing when it cannot be read.
std::optional<std::uint32_t> pixelAt(xcb_connection_t* c, xcb_drawable_t drawable, int x, int y, int depth)
{
    auto image = xcbReply(xcb_get_image_reply(c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, std::int16_t(x), std::int16_t(y), 1, 1, ~0u), nullptr));
    // The pixel is read as 4 bytes, so a shorter image is refused before the copy.
    if (!image || xcb_get_image_data_length(image.get()) < 4)
        return std::nullopt;
    std::uint32_t pixel = 0;
    std::memcpy(&pixel, xcb_get_image_data(image.get()), 4);
    // Bits above the depth are padding and could differ between two equal colours; depth 24 keeps
    // the low 24 bits, 0xffffff. Depth 32 takes the other branch because shifting a 32-bit value
    // by 32 is undefined.
    return depth >= 32 ? pixel : pixel & ((1u << depth) - 1);
}

}  // namespace

// Each throw comes before the first server resource is created. That order matters: the destructor
// does not run for an object whose constructor threw, so anything created earlier would stay on
// the server.
ExclusionComposer::ExclusionComposer(xcb_connection_t* connection, xcb_screen_t* screen)
    : connection_(connection)
    , screen_(screen)
{
    auto composite = xcbReply(
        xcb_composite_query_version_reply(connection_, xcb_composite_query_version(connection_, 0, 4), nullptr));
    auto render =
        xcbReply(xcb_render_query_version_reply(connection_, xcb_render_query_version(connection_, 0, 11), nullptr));
    if (!composite || !render)
        throw CaptureError(
            x11CaptureErrorDomain, missingExtensionCode, "the X server lacks the Composite or RENDER extension");

    auto formats =
        xcbReply(xcb_render_query_pict_formats_reply(connection_, xcb_render_query_pict_formats(connection_), nullptr));
    if (!formats)
        throw CaptureError(x11CaptureErrorDomain, missingExtensionCode, "RENDER lists no picture formats");
    // Remembers which formats carry alpha; compose() picks its blending operator by this.
    for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
         xcb_render_pictforminfo_next(&it))
        formatHasAlpha_[it.data->id] = it.data->direct.alpha_mask != 0;
    // Flattens screens, depths and visuals into one map, so formatOf() needs no further request.
    for (auto screens = xcb_render_query_pict_formats_screens_iterator(formats.get()); screens.rem;
         xcb_render_pictscreen_next(&screens))
        for (auto depths = xcb_render_pictscreen_depths_iterator(screens.data); depths.rem;
             xcb_render_pictdepth_next(&depths))
            for (auto visuals = xcb_render_pictdepth_visuals_iterator(depths.data); visuals.rem;
                 xcb_render_pictvisual_next(&visuals))
                visualFormats_[visuals.data->visual] = visuals.data->format;
    // The target, the sample and the desktop picture are all made with this format, so nothing can
    // be drawn without it.
    rootFormat_ = formatOf(screen_->root_visual);
    if (!rootFormat_)
        throw CaptureError(x11CaptureErrorDomain, missingExtensionCode, "RENDER has no format for the root");

    rootPicture_ = xcb_generate_id(connection_);
    // By default a picture of a window leaves out the areas its children cover. For the root that
    // would be the windows themselves, so they are included explicitly.
    const std::uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    xcb_render_create_picture(
        connection_, rootPicture_, screen_->root, rootFormat_, XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);
    rootPixmapAtoms_[0] = internAtom(connection_, "_XROOTPMAP_ID");
    rootPixmapAtoms_[1] = internAtom(connection_, "_XSETROOT_ID");

    // Regions find the bare desktop; a server without them leaves the holes black.
    auto xfixes =
        xcbReply(xcb_xfixes_query_version_reply(connection_, xcb_xfixes_query_version(connection_, 5, 0), nullptr));
    // Regions came with version 2 of XFixes. Without them holes are still clipped as plain
    // rectangles, but no bare spot is looked for and windows are not cut to their shape.
    regions_ = xfixes && xfixes->major_version >= 2;
    samplePixmap_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen_->root_depth, samplePixmap_, screen_->root, 1, 1);
    samplePicture_ = xcb_generate_id(connection_);
    // With repeat on, the single pixel serves as an endless source of one colour.
    const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
    xcb_render_create_picture(connection_, samplePicture_, samplePixmap_, rootFormat_, XCB_RENDER_CP_REPEAT, &repeat);
}

ExclusionComposer::~ExclusionComposer()
{
    // The connection must still be open here. Pictures are freed before the pixmaps they draw on,
    // and the flush at the end sends the requests, which xcb would otherwise keep in its buffer.
    watchWindowsBeneath({});
    if (redirected_)
        xcb_composite_unredirect_subwindows(connection_, screen_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    if (picture_)
        xcb_render_free_picture(connection_, picture_);
    if (pixmap_)
        xcb_free_pixmap(connection_, pixmap_);
    xcb_render_free_picture(connection_, samplePicture_);
    xcb_free_pixmap(connection_, samplePixmap_);
    xcb_render_free_picture(connection_, rootPicture_);
    xcb_flush(connection_);
}

// Brings the DAMAGE objects in line with `windows` and touches only the difference: with A and B
// watched and B and C asked for, A's is destroyed, B's stays and C gets a new one. An empty set
// drops them all.
void ExclusionComposer::watchWindowsBeneath(const std::unordered_set<xcb_window_t>& windows)
{
    for (auto it = watched_.begin(); it != watched_.end();) {
        if (windows.count(it->first)) {
            ++it;
            continue;
        }
        // A destroyed window took its DAMAGE along; the error that follows is harmless.
        xcb_damage_destroy(connection_, it->second);
        it = watched_.erase(it);
    }
    for (xcb_window_t window : windows) {
        if (watched_.count(window))
            continue;
        const xcb_damage_damage_t damage = xcb_generate_id(connection_);
        // At this level the server reports once, when the damage turns from empty to non-empty,
        // and then stays silent until it is subtracted. takeDamage() does that.
        xcb_damage_create(connection_, damage, window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        watched_[window] = damage;
    }
}

// The map is keyed by window, so the DAMAGE id is searched among the values. A false result means
// the event belongs to someone else and leaves the flag alone.
bool ExclusionComposer::noteDamage(std::uint32_t damage)
{
    for (const auto& [window, watched] : watched_)
        if (watched == damage) {
            watchedDamaged_ = true;
            return true;
        }
    return false;
}

bool ExclusionComposer::takeDamage()
{
    if (!watchedDamaged_)
        return false;
    watchedDamaged_ = false;
    // Subtracts from every watched window, not just the one that reported, since the flag does not
    // say which it was. With no region given the whole damage is cleared, and the next change is
    // reported again.
    for (const auto& [window, damage] : watched_)
        xcb_damage_subtract(connection_, damage, XCB_NONE, XCB_NONE);
    return true;
}

// 0 stands for a visual that RENDER has no format for; callers must test for it before creating a
// picture.
xcb_render_pictformat_t ExclusionComposer::formatOf(xcb_visualid_t visual) const
{
    auto found = visualFormats_.find(visual);
    return found == visualFormats_.end() ? 0 : found->second;
}

void ExclusionComposer::ensureTarget(int width, int height)
{
    // At the same size the old pixmap is used again, old contents and clip included. compose()
    // resets the clip and overwrites the whole area.
    if (pixmap_ && width == width_ && height == height_)
        return;
    if (picture_)
        xcb_render_free_picture(connection_, picture_);
    if (pixmap_)
        xcb_free_pixmap(connection_, pixmap_);
    pixmap_ = xcb_generate_id(connection_);
    xcb_create_pixmap(
        connection_, screen_->root_depth, pixmap_, screen_->root, std::uint16_t(width), std::uint16_t(height));
    picture_ = xcb_generate_id(connection_);
    xcb_render_create_picture(connection_, picture_, pixmap_, rootFormat_, 0, nullptr);
    width_ = width;
    height_ = height;
}

// Paints the desktop into the target, trying the setter's pixmap, then the sampled colour, then
// black. It covers the full area each time and relies on the clip set by compose() to stay within
// the holes. The bare spot is settled before drawRootPicture() is called, because pictureIsShown()
// compares pixels there.
void ExclusionComposer::drawBackground(
    const PixelRect& area, const std::vector<PixelRect>& shown, const PixelRect& near)
{
    // The bare spot is looked for again only when the windows or the holes moved: a round trip
    // to the server each frame for the same answer would slow every frame.
    if (!bareFound_ || shown != bareShown_ || near != bareNear_) {
        const PixelRect screen{0, 0, screen_->width_in_pixels, screen_->height_in_pixels};
        bare_ = regions_ ? bareRootPoint(connection_, screen, shown, near) : std::nullopt;
        bareShown_ = shown;
        bareNear_ = near;
        // Says that the search ran, not that it found a spot, so a fruitless search is not
        // repeated each frame either.
        bareFound_ = true;
    }
    if (drawRootPicture(area))
        return;
    if (const auto& bare = bare_) {
        // The root's picture there is what the screen shows: the desktop's colour.
        xcb_render_composite(connection_, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_NONE, samplePicture_,
            std::int16_t(bare->first), std::int16_t(bare->second), 0, 0, 0, 0, 1, 1);
        xcb_render_composite(connection_, XCB_RENDER_PICT_OP_SRC, samplePicture_, XCB_NONE, picture_, 0, 0, 0, 0, 0, 0,
            std::uint16_t(area.width), std::uint16_t(area.height));
        return;
    }
    const xcb_render_color_t black{0, 0, 0, 0xffff};
    const xcb_rectangle_t whole{0, 0, std::uint16_t(area.width), std::uint16_t(area.height)};
    xcb_render_fill_rectangles(connection_, XCB_RENDER_PICT_OP_SRC, picture_, black, 1, &whole);
}

// Compares one pixel of the screen with the pixel the tiled picture would have there. For a bare
// spot at (2000, 500) and a picture of 1920 × 1080 that is (80, 500). When there is no bare spot,
// or a pixel cannot be read, nothing speaks against the picture and it is accepted.
bool ExclusionComposer::pictureIsShown(xcb_pixmap_t picture, int width, int height)
{
    // A setter of a plain colour (xsetroot -solid) leaves another setter's _XROOTPMAP_ID behind:
    // the picture counts only while the bare desktop shows it.
    const auto& bare = bare_;
    if (!bare || width <= 0 || height <= 0)
        return true;
    const auto shown = pixelAt(connection_, screen_->root, bare->first, bare->second, screen_->root_depth);
    const auto drawn = pixelAt(connection_, picture, bare->first % width, bare->second % height, screen_->root_depth);
    return !shown || !drawn || *shown == *drawn;
}

// Goes through the two properties in order. One that is missing, too short, or names an unusable
// pixmap leads on to the next, but a picture the desktop does not show ends the search, and the
// caller falls back to a colour.
bool ExclusionComposer::drawRootPicture(const PixelRect& area)
{
    for (xcb_atom_t atom : rootPixmapAtoms_) {
        auto bytes = propertyBytes(connection_, screen_->root, atom, XCB_ATOM_PIXMAP);
        if (!bytes || bytes->size() < 4)
            continue;
        xcb_pixmap_t background = 0;
        std::memcpy(&background, bytes->data(), 4);
        // The property may name a pixmap that is gone or of another depth.
        auto geometry =
            xcbReply(xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, background), nullptr));
        // The picture below is created with the root's format, which requires a pixmap of the
        // root's depth.
        if (!geometry || geometry->depth != screen_->root_depth)
            continue;
        if (!pictureIsShown(background, geometry->width, geometry->height))
            return false;
        const xcb_render_picture_t tile = xcb_generate_id(connection_);
        const std::uint32_t repeat = XCB_RENDER_REPEAT_NORMAL;
        xcb_render_create_picture(connection_, tile, background, rootFormat_, XCB_RENDER_CP_REPEAT, &repeat);
        // The source starts at the area's root position, so the tiles line up with the screen: for
        // an area at x 2000 and a picture 1920 wide, the first column drawn is 80.
        xcb_render_composite(connection_, XCB_RENDER_PICT_OP_SRC, tile, XCB_NONE, picture_, std::int16_t(area.x),
            std::int16_t(area.y), 0, 0, 0, 0, std::uint16_t(area.width), std::uint16_t(area.height));
        // Only the picture is freed. The pixmap belongs to whoever set the desktop.
        xcb_render_free_picture(connection_, tile);
        return true;
    }
    return false;
}

// Order matters throughout: the root is copied without a clip, the clip is then narrowed to the
// holes, and background and windows follow from bottom to top, each painting over the one before.
// Coordinates come in two kinds: frames and `holes_` are root pixels, while whatever goes to the
// target has the area's corner subtracted.
std::optional<xcb_drawable_t> ExclusionComposer::compose(
    const PixelRect& area, const std::vector<std::uint32_t>& excludedWindowIds)
{
    // Cleared before the early returns, so holes() never reports rectangles of an earlier call.
    holes_.clear();
    if (excludedWindowIds.empty() || isEmpty(area)) {
        watchWindowsBeneath({});
        return std::nullopt;
    }
    if (!redirected_) {
        // Automatic: the server still paints the screen, and windows keep their covered parts.
        xcb_composite_redirect_subwindows(connection_, screen_->root, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        // Set once and kept until destruction, even when later calls exclude nothing.
        redirected_ = true;
    }

    // Client ids are first mapped to their top-level windows, since only those appear among the
    // root's children. Several ids may end at the same one.
    std::unordered_set<xcb_window_t> excluded;
    for (std::uint32_t id : excludedWindowIds)
        if (auto topLevel = topLevelWindow(connection_, id))
            excluded.insert(*topLevel);
    const std::vector<Child> children = topLevelChildren(connection_, screen_->root);

    std::vector<xcb_rectangle_t> holes;
    PixelRect holesBounds{};
    for (const Child& child : children) {
        if (!child.drawable || !excluded.count(child.window))
            continue;
        const PixelRect hole = intersection(child.frame, area);
        if (isEmpty(hole))
            continue;
        holes_.push_back(hole);
        // Moved into the target's coordinates: a hole at (2000, 100) in an area starting at (1920,
        // 0) lands at (80, 100).
        holes.push_back({std::int16_t(hole.x - area.x), std::int16_t(hole.y - area.y), std::uint16_t(hole.width),
            std::uint16_t(hole.height)});
        if (isEmpty(holesBounds)) {
            holesBounds = hole;
        } else {
            // The far edges are taken before x and y move, as they depend on the old values. Holes
            // spanning 10 to 30 and 50 to 60 give x 10 and width 50.
            const int right = std::max(holesBounds.x + holesBounds.width, hole.x + hole.width);
            const int bottom = std::max(holesBounds.y + holesBounds.height, hole.y + hole.height);
            holesBounds.x = std::min(holesBounds.x, hole.x);
            holesBounds.y = std::min(holesBounds.y, hole.y);
            holesBounds.width = right - holesBounds.x;
            holesBounds.height = bottom - holesBounds.y;
        }
    }
    // The excluded windows are unmapped or outside the area, so the root already shows the right
    // picture and no window needs watching.
    if (holes.empty()) {
        watchWindowsBeneath({});
        return std::nullopt;
    }

    ensureTarget(area.width, area.height);
    const std::uint32_t noClip = XCB_NONE;
    // The reused picture still has the clip of the last frame, perhaps a single window's shape.
    // Unless it is removed, the copy of the root would reach only that part.
    xcb_render_change_picture(connection_, picture_, XCB_RENDER_CP_CLIP_MASK, &noClip);
    xcb_render_composite(connection_, XCB_RENDER_PICT_OP_SRC, rootPicture_, XCB_NONE, picture_, std::int16_t(area.x),
        std::int16_t(area.y), 0, 0, 0, 0, std::uint16_t(area.width), std::uint16_t(area.height));
    xcb_render_set_picture_clip_rectangles(connection_, picture_, 0, 0, std::uint32_t(holes.size()), holes.data());
    // The excluded windows are in this list too: the bare spot is read from the real screen, where
    // they still show. The list follows the stacking order, so restacking windows also starts a
    // new search.
    std::vector<PixelRect> shown;
    for (const Child& child : children)
        if (child.drawable)
            shown.push_back(child.frame);
    drawBackground(area, shown, holesBounds);

    xcb_xfixes_region_t holesRegion = 0;
    // The holes as a region, in the target's coordinates, to be intersected with each window's
    // shape.
    if (regions_) {
        holesRegion = xcb_generate_id(connection_);
        xcb_xfixes_create_region(connection_, holesRegion, std::uint32_t(holes.size()), holes.data());
    }
    const std::uint32_t includeInferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    std::unordered_set<xcb_window_t> beneath;
    for (const Child& child : children) {
        // Tested against the bounding box, not each hole. A window lying between two holes passes
        // as well, but the clip keeps it out of the picture.
        if (!child.drawable || excluded.count(child.window) || isEmpty(intersection(child.frame, holesBounds)))
            continue;
        beneath.insert(child.window);
        const xcb_render_pictformat_t format = formatOf(child.visual);
        if (!format)
            continue;
        // A picture of a redirected window reads its own pixmap, covered parts included.
        const xcb_render_picture_t source = xcb_generate_id(connection_);
        xcb_render_create_picture(
            connection_, source, child.window, format, XCB_RENDER_CP_SUBWINDOW_MODE, &includeInferiors);
        // A shaped window (xeyes -shape, oclock) shows only its shape on screen; its pixmap holds
        // stale pixels around it, which must not reach the picture, so it is drawn within its
        // shape and the holes (an unshaped window's shape is its rectangle). The server ignores
        // a source picture's clip, so the clip goes on the target.
        if (holesRegion) {
            const xcb_xfixes_region_t clip = xcb_generate_id(connection_);
            xcb_xfixes_create_region_from_window(connection_, clip, child.window, XCB_SHAPE_SK_BOUNDING);
            // A window's shape is measured from inside its border, so the shift adds the border to
            // the frame's corner: frame x 1200, border 2 and area x 1000 give 202.
            xcb_xfixes_translate_region(connection_, clip, std::int16_t(child.frame.x + child.borderWidth - area.x),
                std::int16_t(child.frame.y + child.borderWidth - area.y));
            xcb_xfixes_intersect_region(connection_, clip, holesRegion, clip);
            // Replaces the clip of the window before. The picture takes its own copy, so the
            // region can be destroyed right away.
            xcb_xfixes_set_picture_clip_region(connection_, picture_, clip, 0, 0);
            xcb_xfixes_destroy_region(connection_, clip);
        }
        // A window with alpha is blended over what has been painted below it so far, which is why
        // the bottom-to-top order must hold. One without alpha simply replaces it.
        const bool hasAlpha = formatHasAlpha_.count(format) && formatHasAlpha_.at(format);
        // The source's origin lies inside the border, so the size drawn leaves the border out: a
        // frame 204 wide with a border of 2 gives 200.
        const int insideWidth = child.frame.width - 2 * child.borderWidth;
        const int insideHeight = child.frame.height - 2 * child.borderWidth;
        xcb_render_composite(connection_, hasAlpha ? XCB_RENDER_PICT_OP_OVER : XCB_RENDER_PICT_OP_SRC, source, XCB_NONE,
            picture_, 0, 0, 0, 0, std::int16_t(child.frame.x + child.borderWidth - area.x),
            std::int16_t(child.frame.y + child.borderWidth - area.y), std::uint16_t(insideWidth),
            std::uint16_t(insideHeight));
        xcb_render_free_picture(connection_, source);
    }
    if (holesRegion)
        xcb_xfixes_destroy_region(connection_, holesRegion);
    // Replaces the watched set with this frame's, so windows that have left the holes stop
    // reporting.
    watchWindowsBeneath(beneath);
    // The composer keeps ownership. The id holds until a compose() of another size or the
    // destructor frees it, and a call of the same size draws over its contents.
    return pixmap_;
}

}  // namespace corvandel
