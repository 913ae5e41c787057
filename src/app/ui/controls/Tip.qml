import QtQuick
import Corvandel.Theme

// A tooltip for the item it sits in, shown as a real top-level tip (the panel is only as large
// as its content, so a tip inside it would be cut off). Empty text: no tip.
HoverHandler {
    id: handler

    property string text

    onHoveredChanged: {
        if (hovered && text.length > 0)
            timer.restart();
        else {
            timer.stop();
            Theme.hideToolTip();
        }
    }

    property Timer timer: Timer {
        interval: 600
        onTriggered: if (handler.hovered && handler.text.length > 0)
            Theme.showToolTip(handler.parent, handler.text)
    }
}
