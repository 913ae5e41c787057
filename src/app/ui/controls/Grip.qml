import QtQuick

// Six dots that say "hold here to move". It takes no clicks: a press on it falls through to
// the panel, which drags itself.
Item {
    objectName: "grip"
    implicitWidth: 6 + 3 + 3 + 3 + 6
    implicitHeight: 3 * 3 + 2 * 3

    Grid {
        anchors.centerIn: parent
        columns: 2
        rowSpacing: 3
        columnSpacing: 3

        Repeater {
            model: 6

            Rectangle {
                width: 3
                height: 3
                radius: 1.5
                antialiasing: true
                color: Qt.rgba(1, 1, 1, 0.4)
            }
        }
    }

    Tip {
        text: "Drag to move"
    }
}
