/*
 * Answers how many pixels make a point and which monitors the X server has. displayScale() tries
 * the environment, then the root's resource text through xftDpi(), and both pass through
 * parseScale(), so the same checks apply to either source. listDisplays() asks RandR for the
 * monitors, gives them all that one scale, puts the primary first and falls back to the root
 * window. The overload without arguments only adds a connection of its own around that.
 */
#include "platform/x11/Displays.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include "core/Format.h"
#include "platform/x11/XcbSupport.h"

namespace corvandel {
namespace {

// xcb hands out replies from malloc, so the deleter is free() and not delete.
template <typename T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T> XcbReply<T> reply(T* raw)
{
    return XcbReply<T>(raw, &std::free);
}

std::optional<double> xftDpi(xcb_connection_t* connection, xcb_window_t root)
{
    // The length is counted in 4-byte units: 1 << 16 of them allow 262144 bytes of resources.
    auto property = reply(xcb_get_property_reply(connection,
        xcb_get_property(connection, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 1 << 16), nullptr));
    if (!property)
        return std::nullopt;
    const int length = xcb_get_property_value_length(property.get());
    std::string resources(static_cast<const char*>(xcb_get_property_value(property.get())), size_t(length));
    size_t start = 0;
    while (start < resources.size()) {
        size_t end = resources.find('\n', start);
        if (end == std::string::npos)
            end = resources.size();
        // One resource per line; the last may lack its newline, in which case its end is the end
        // of the text.
        std::string line = resources.substr(start, end - start);
        start = end + 1;
        const std::string key = "Xft.dpi:";
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        value.erase(0, value.find_first_not_of(" \t"));
        // 96 dpi is scale 1, so "Xft.dpi: 144" gives 1.5. A line whose number is refused does not
        // end the search; a later one may still match.
        if (auto dpi = parseScale(value.c_str()))
            return *dpi / 96.0;
    }
    return std::nullopt;
}

xcb_screen_t* firstScreen(xcb_connection_t* connection)
{
    return xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
}

}  // namespace

std::optional<double> parseScale(const char* text)
{
    if (!text)
        return std::nullopt;
    double value = 0;
    // The finite check matters because infinity would pass the comparison with zero.
    if (!parseDouble(text, value) || !std::isfinite(value) || value <= 0)
        return std::nullopt;
    return value;
}

double displayScale(xcb_connection_t* connection)
{
    if (auto forced = parseScale(std::getenv("CORVANDEL_SCALE")))
        return *forced;
    if (connection) {
        if (xcb_screen_t* screen = firstScreen(connection))
            if (auto fromDpi = xftDpi(connection, screen->root))
                return *fromDpi;
    }
    return 1;
}

std::vector<Display> listDisplays(xcb_connection_t* connection)
{
    std::vector<Display> displays;
    xcb_screen_t* screen = connection ? firstScreen(connection) : nullptr;
    if (!screen)
        return displays;
    const double scale = displayScale(connection);

    // The last argument, 1, asks for active monitors only.
    auto monitors =
        reply(xcb_randr_get_monitors_reply(connection, xcb_randr_get_monitors(connection, screen->root, 1), nullptr));
    if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
            const xcb_randr_monitor_info_t* info = it.data;
            Display display;
            display.id = info->name;
            display.frame = {info->x, info->y, info->width, info->height};
            display.scale = scale;
            display.primary = info->primary != 0;
            auto atomName =
                reply(xcb_get_atom_name_reply(connection, xcb_get_atom_name(connection, info->name), nullptr));
            if (atomName)
                display.name.assign(
                    xcb_get_atom_name_name(atomName.get()), size_t(xcb_get_atom_name_name_length(atomName.get())));
            // An empty frame has no pixels to capture; if each monitor is dropped here, the root
            // fallback below steps in.
            if (display.frame.width > 0 && display.frame.height > 0)
                displays.push_back(std::move(display));
        }
    }
    // The stable form keeps the server's order among the other monitors.
    std::stable_partition(displays.begin(), displays.end(), [](const Display& d) { return d.primary; });
    // A server without a primary monitor (Xvfb, some setups) still has a main display: the first.
    if (!displays.empty())
        displays.front().primary = true;

    // Reached both when RandR gives no reply and when it lists nothing usable. The id keeps its
    // default, as no monitor atom exists.
    if (displays.empty()) {
        Display root;
        root.name = "screen";
        root.frame = {0, 0, screen->width_in_pixels, screen->height_in_pixels};
        root.scale = scale;
        root.primary = true;
        displays.push_back(root);
    }
    return displays;
}

std::vector<Display> listDisplays()
{
    XcbConnection connection = openConnection();
    // xcb reports a failed connect through the connection's error state, so that is what is
    // tested.
    if (xcb_connection_has_error(connection.get()))
        return {};
    return listDisplays(connection.get());
}

}  // namespace corvandel
