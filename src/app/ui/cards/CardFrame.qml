import QtQuick
import "../controls"

// A card's row on the toolbar's glass (radius 14): the icon or thumbnail, then the column, then
// anything after it, top-aligned, 12 pt apart, with `padding` on every side.
Item {
    id: frame

    default property alias content: row.data
    property real padding: 14

    implicitWidth: row.implicitWidth + 2 * padding
    implicitHeight: row.implicitHeight + 2 * padding

    Glass {
        anchors.fill: parent
        glassRadius: 14
    }

    Row {
        id: row
        x: frame.padding
        y: frame.padding
        spacing: 12
    }
}
