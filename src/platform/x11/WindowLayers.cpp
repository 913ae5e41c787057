/*
 * Turns a fixed set of non-normal window types into atoms, then reads each window's type property
 * and collects the ids whose first listed type is in that set. The atoms are looked up before the
 * loop, so the number of lookups does not grow with the number of windows.
 */
#include "platform/x11/WindowLayers.h"

#include <algorithm>
#include <cstring>

#include "platform/x11/XcbSupport.h"

namespace corvandel {

std::vector<std::uint32_t> windowsOutsideNormalLayer(
    xcb_connection_t* connection, const std::vector<CaptureWindow>& windows)
{
    const xcb_atom_t typeProperty = internAtom(connection, "_NET_WM_WINDOW_TYPE");
    std::vector<xcb_atom_t> outside;
    for (const char* name : {"_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_SPLASH",
             "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_TOOLTIP", "_NET_WM_WINDOW_TYPE_MENU",
             "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_COMBO",
             "_NET_WM_WINDOW_TYPE_DND"})
        outside.push_back(internAtom(connection, name));

    std::vector<std::uint32_t> result;
    for (const CaptureWindow& window : windows) {
        // A window without the property, or with fewer than 4 bytes in it, counts as normal and is
        // not reported.
        const auto types = propertyBytes(connection, window.id, typeProperty, XCB_ATOM_ATOM);
        if (!types)
            continue;
        // The first type the window lists is the one it means; the rest are fallbacks.
        if (types->size() >= 4) {
            xcb_atom_t type = 0;
            std::memcpy(&type, types->data(), 4);
            if (std::find(outside.begin(), outside.end(), type) != outside.end())
                result.push_back(window.id);
        }
    }
    return result;
}

}  // namespace corvandel
