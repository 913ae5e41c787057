/*
 * Lists the windows of an X screen front first and finds the child of the root that holds a given
 * window. listWindows() takes the stacking order, resolves each client to its top-level, and reads
 * frame and map state from the top-level but title, class, process and hidden state from the
 * client, because a window manager's frame has the outer geometry while the properties sit on the
 * client. A window that vanishes between two requests is skipped and does not fail the listing.
 */
#include "platform/x11/WindowList.h"

#include <algorithm>
#include <cstring>

#include "platform/x11/Displays.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// Looked up once per listing and passed to the helpers, so that they need not ask the server for
// names again for every window.
struct Atoms {
    xcb_atom_t clientListStacking;
    xcb_atom_t wmName;
    xcb_atom_t utf8String;
    xcb_atom_t wmPid;
    xcb_atom_t wmState;
    xcb_atom_t wmStateHidden;

    explicit Atoms(xcb_connection_t* c)
        : clientListStacking(internAtom(c, "_NET_CLIENT_LIST_STACKING"))
        , wmName(internAtom(c, "_NET_WM_NAME"))
        , utf8String(internAtom(c, "UTF8_STRING"))
        , wmPid(internAtom(c, "_NET_WM_PID"))
        , wmState(internAtom(c, "_NET_WM_STATE"))
        , wmStateHidden(internAtom(c, "_NET_WM_STATE_HIDDEN"))
    { }
};

// WM_NAME of type STRING is ISO 8859-1.
std::string latin1ToUtf8(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            // Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough: 0xE9
            // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Prefers the UTF-8 name and falls back to WM_NAME when that is missing or empty. Without either
// the title is empty.
std::string windowTitle(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window)
{
    if (auto name = propertyBytes(c, window, atoms.wmName, atoms.utf8String); name && !name->empty())
        return *name;
    // The length counts 4-byte units, so 1 << 14 reads at most 64 KiB. Any type is accepted
    // because WM_NAME need not be STRING; other types are returned unconverted below.
    auto reply = xcbReply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 14), nullptr));
    if (!reply || reply->type == XCB_ATOM_NONE)
        return {};
    std::string name(static_cast<const char*>(xcb_get_property_value(reply.get())),
        size_t(std::max(xcb_get_property_value_length(reply.get()), 0)));
    return reply->type == XCB_ATOM_STRING ? latin1ToUtf8(name) : name;
}

// WM_CLASS holds "instance\0class\0"; the class names the application.
std::string applicationName(xcb_connection_t* c, xcb_window_t window)
{
    auto bytes = propertyBytes(c, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!bytes)
        return {};
    // "xterm\0XTerm\0" gives end = 5 and the name "XTerm". If the class is empty the instance
    // stands in, and a value without any null is taken whole.
    const size_t end = bytes->find('\0');
    if (end == std::string::npos)
        return latin1ToUtf8(*bytes);
    std::string name = bytes->substr(end + 1);
    name = name.substr(0, name.find('\0'));
    return latin1ToUtf8(name.empty() ? bytes->substr(0, end) : name);
}

int processId(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window)
{
    auto bytes = propertyBytes(c, window, atoms.wmPid, XCB_ATOM_CARDINAL);
    if (!bytes || bytes->size() < 4)
        return 0;
    std::uint32_t pid = 0;
    std::memcpy(&pid, bytes->data(), 4);
    // 0 means unknown: the property is missing, too short, or holds a number that is no usable
    // positive int.
    return pid > 0 && pid < 0x7fffffff ? int(pid) : 0;
}

bool isHidden(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window)
{
    auto bytes = propertyBytes(c, window, atoms.wmState, XCB_ATOM_ATOM);
    if (!bytes)
        return false;
    // The property is a list of atoms in no fixed order, so each whole 4-byte entry is compared;
    // leftover bytes at the end are ignored.
    for (size_t offset = 0; offset + 4 <= bytes->size(); offset += 4) {
        xcb_atom_t state = 0;
        std::memcpy(&state, bytes->data() + offset, 4);
        if (state == atoms.wmStateHidden)
            return true;
    }
    return false;
}

// Both sources give the windows bottom to top, hence the one reversal at the end.
std::vector<xcb_window_t> stackingFrontFirst(xcb_connection_t* c, const Atoms& atoms, xcb_window_t root)
{
    std::vector<xcb_window_t> windows;
    if (auto list = propertyBytes(c, root, atoms.clientListStacking, XCB_ATOM_WINDOW); list && !list->empty()) {
        windows.resize(list->size() / 4);
        std::memcpy(windows.data(), list->data(), windows.size() * 4);
    } else {
        // No EWMH window manager (a bare X server): the root's own children, bottom to top.
        auto tree = xcbReply(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (tree) {
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
                auto attributes =
                    xcbReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr));
                // Override-redirect windows (menus, tooltips) bypass window management and
                // input-only windows have no pixels, so neither is a candidate.
                if (attributes && !attributes->override_redirect && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
                    windows.push_back(children[i]);
            }
        }
    }
    std::reverse(windows.begin(), windows.end());
    return windows;
}

}  // namespace

// Climbs from parent to parent until the next one is the root. The root itself, a failed query and
// a chain longer than 64 give nothing; the limit also ends the climb if windows are reparented
// between the queries.
std::optional<std::uint32_t> topLevelWindow(xcb_connection_t* connection, std::uint32_t window)
{
    xcb_window_t current = window;
    for (int depth = 0; depth < 64; ++depth) {
        auto tree = xcbReply(xcb_query_tree_reply(connection, xcb_query_tree(connection, current), nullptr));
        if (!tree || current == tree->root)
            return std::nullopt;
        if (tree->parent == tree->root || tree->parent == XCB_WINDOW_NONE)
            return current;
        current = tree->parent;
    }
    return std::nullopt;
}

std::vector<CaptureWindow> listWindows(xcb_connection_t* c, bool onScreenWindowsOnly)
{
    std::vector<CaptureWindow> result;
    xcb_screen_t* screen = defaultScreen(c);
    if (!screen)
        return result;
    const Atoms atoms(c);
    const bool fromWindowManager =
        propertyBytes(c, screen->root, atoms.clientListStacking, XCB_ATOM_WINDOW).has_value();
    const PixelRect rootRect{0, 0, screen->width_in_pixels, screen->height_in_pixels};

    for (xcb_window_t client : stackingFrontFirst(c, atoms, screen->root)) {
        auto topLevel = topLevelWindow(c, client);
        if (!topLevel)
            continue;
        auto geometry = xcbReply(xcb_get_geometry_reply(c, xcb_get_geometry(c, *topLevel), nullptr));
        auto attributes =
            xcbReply(xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, *topLevel), nullptr));
        if (!geometry || !attributes)
            continue;

        CaptureWindow window;
        // The id is the client's, not the frame's: properties are found on it, and it stays the
        // same when the window manager changes the frame.
        window.id = client;
        window.title = windowTitle(c, atoms, client);
        window.applicationName = applicationName(c, client);
        window.processId = processId(c, atoms, client);
        // X reports width and height without the border, while x and y are the border's outer
        // corner: 800 wide with a border of 2 gives 804.
        window.frame = {geometry->x, geometry->y, geometry->width + 2 * geometry->border_width,
            geometry->height + 2 * geometry->border_width};
        // Being viewable is not enough: a window can be marked hidden by the window manager or lie
        // wholly beyond the edges of the root.
        window.onScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !isHidden(c, atoms, client) &&
            !isEmpty(intersection(window.frame, rootRect));
        // Without a window manager every helper window of every toolkit is a child of the root;
        // one with neither a title nor a class is nothing a person would pick.
        if (!fromWindowManager && window.title.empty() && window.applicationName.empty())
            continue;
        if (onScreenWindowsOnly && !window.onScreen)
            continue;
        result.push_back(std::move(window));
    }
    return result;
}

ShareableContent shareableContent(bool onScreenWindowsOnly)
{
    XcbConnection connection = connectToDisplay();
    ShareableContent content;
    content.displays = listDisplays(connection.get());
    content.windows = listWindows(connection.get(), onScreenWindowsOnly);
    return content;
}

}  // namespace corvandel
