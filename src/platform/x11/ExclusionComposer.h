#pragma once
// The picture of part of the screen with some top-level windows left out.
//
// A grab of the root shows whatever is on top, so the parts under the excluded windows are made
// again on the server: every top-level window is redirected automatically (the server keeps drawing
// the screen itself, so nothing changes for the person, and each window keeps its whole contents
// in its own pixmap), the area is copied from the root, and inside the excluded windows' rectangles
// the root background and then every other window, bottom to top and each within its shape, are
// composed with RENDER.
// What changes under an excluded window never reaches the screen, so the root's DAMAGE misses it:
// the windows beneath get DAMAGE objects of their own while they are beneath.
// The root background is the pixmap a desktop setter names in _XROOTPMAP_ID or _XSETROOT_ID, as
// long as the bare desktop shows it.
// Without one the desktop is a plain colour (xsetroot -solid, or the fill of a compositor that
// finds no picture), which X gives no way to ask for: it is read from the screen instead, at the
// bare spot of the root nearest the holes, and black only when no spot is bare.
//
// Threads: the thread that owns the connection.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <xcb/render.h>
#include <xcb/xcb.h>

#include "platform/CaptureTypes.h"

namespace corvandel {

class ExclusionComposer {
public:
    // Throws CaptureError when Composite or RENDER is missing.
    ExclusionComposer(xcb_connection_t* connection, xcb_screen_t* screen);
    // Undoes the redirection.
    ~ExclusionComposer();
    ExclusionComposer(const ExclusionComposer&) = delete;
    ExclusionComposer& operator=(const ExclusionComposer&) = delete;

    // The pixmap holding `area` (root pixels) with the windows of `excludedWindowIds` (clients or
    // top-level windows) left out, at (0, 0); nothing when none of them shows in the area, so the
    // root can be grabbed as it is.
    std::optional<xcb_drawable_t> compose(const PixelRect& area, const std::vector<std::uint32_t>& excludedWindowIds);

    // The left-out windows' rectangles (root pixels) at the last compose(); changes inside them
    // alone change nothing in the picture.
    const std::vector<PixelRect>& holes() const { return holes_; }

    // Whether `damage` is one of the composer's; it then counts for takeDamage().
    bool noteDamage(std::uint32_t damage);
    // Whether a window beneath an excluded one changed since the last call; re-arms their DAMAGE.
    bool takeDamage();

private:
    void watchWindowsBeneath(const std::unordered_set<xcb_window_t>& windows);
    void ensureTarget(int width, int height);
    // `shown`: the frames of the windows on screen; `near`: where the holes are (root pixels).
    void drawBackground(const PixelRect& area, const std::vector<PixelRect>& shown, const PixelRect& near);
    bool drawRootPicture(const PixelRect& area);
    // Whether the desktop picture `picture` (width × height, tiled from the root's origin) is what
    // the bare desktop shows.
    bool pictureIsShown(xcb_pixmap_t picture, int width, int height);
    xcb_render_pictformat_t formatOf(xcb_visualid_t visual) const;

    xcb_connection_t* connection_;
    xcb_screen_t* screen_;
    bool redirected_ = false;
    xcb_render_pictformat_t rootFormat_ = 0;
    std::unordered_map<xcb_visualid_t, xcb_render_pictformat_t> visualFormats_;
    std::unordered_map<xcb_render_pictformat_t, bool> formatHasAlpha_;
    xcb_render_picture_t rootPicture_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    xcb_render_picture_t picture_ = 0;
    int width_ = 0;
    int height_ = 0;
    xcb_atom_t rootPixmapAtoms_[2] = {0, 0};
    bool regions_ = false;           // the server has XFixes regions
    xcb_pixmap_t samplePixmap_ = 0;  // 1 × 1: the desktop's colour, repeated over the holes
    xcb_render_picture_t samplePicture_ = 0;
    // The last bare spot found (none: every point covered), and for which windows and holes.
    bool bareFound_ = false;
    std::optional<std::pair<int, int>> bare_;
    std::vector<PixelRect> bareShown_;
    PixelRect bareNear_;
    std::unordered_map<xcb_window_t, std::uint32_t> watched_;  // window → its DAMAGE
    bool watchedDamaged_ = false;
    std::vector<PixelRect> holes_;
};

}  // namespace corvandel
