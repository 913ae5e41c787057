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

    // A soft shadow below the glass, where a compositor lets it blend with what lies behind.
    Repeater {
        model: Theme.translucent ? 4 : 0

        Rectangle {
            required property int index
            z: -1
            anchors.fill: parent
            anchors.margins: -(index + 1)
            anchors.topMargin: -(index + 1) + 2
            anchors.bottomMargin: -(index + 1) - 2
            radius: parent.radius + index + 1
            antialiasing: true
            color: Qt.rgba(0, 0, 0, 0.07)
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 0.5
        border.color: Theme.glassBorder
        antialiasing: true
    }
}
