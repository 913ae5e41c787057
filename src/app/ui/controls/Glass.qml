import QtQuick
import Corvandel.Theme

// The frosted rounded backdrop every toolbar piece sits on: a dark fill (see-through when a
// compositor blends windows, opaque otherwise) and a hairline border inside its edge. It adds
// no padding; callers pad their content. The window's shape follows `glassRadius` when no
// compositor is running.
Rectangle {
    property real glassRadius: 16

    radius: glassRadius
    color: Theme.glassFill
    antialiasing: true

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 0.5
        border.color: Theme.glassBorder
        antialiasing: true
    }
}
