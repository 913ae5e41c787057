import QtQuick
import Corvandel.Theme
import Corvandel.Rules

// One tile per display: its picture (once taken) and its size in points. A click starts a take.
Rectangle {
    id: picker

    required property QtObject app
    required property QtObject picker

    implicitWidth: tiles.implicitWidth + 24
    implicitHeight: tiles.implicitHeight + 24
    radius: Theme.translucent ? 12 : 0
    antialiasing: true
    color: Qt.rgba(0.13, 0.13, 0.14, 1)
    border.width: 0.5
    border.color: Theme.glassBorder

    Row {
        id: tiles
        x: 12
        y: 12
        spacing: 10

        Repeater {
            model: picker.app ? picker.app.displays : []

            Item {
                id: tile

                required property var modelData
                readonly property string version: picker.picker.thumbnails[String(modelData.id)] || ""

                objectName: "display-" + modelData.id
                implicitWidth: 160
                implicitHeight: column.implicitHeight

                Column {
                    id: column
                    spacing: 5

                    // The picture arrives with its rounded corners cut (an item's clip would be
                    // its square bounds); until then a rounded placeholder.
                    Item {
                        objectName: "picture"
                        width: 160
                        height: 100

                        Rectangle {
                            anchors.fill: parent
                            radius: 6
                            antialiasing: true
                            visible: tile.version.length === 0
                            color: Qt.rgba(1, 1, 1, 0.08)
                        }

                        Image {
                            anchors.fill: parent
                            fillMode: Image.Stretch
                            smooth: true
                            mipmap: true
                            cache: false
                            visible: tile.version.length > 0
                            source: visible ? "image://thumbnails/" + tile.modelData.id + "/" + tile.version : ""
                        }

                        Rectangle {
                            anchors.fill: parent
                            radius: 6
                            antialiasing: true
                            color: "transparent"
                            border.width: area.containsMouse ? 2 : 0
                            border.color: Qt.rgba(1, 1, 1, 0.5)
                        }
                    }

                    Text {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: Rules.displaySizeText(tile.modelData.pointWidth, tile.modelData.pointHeight)
                        font.family: Theme.textFont
                        font.pointSize: 11 * Theme.pointsPerPixel
                        color: Theme.dim
                    }
                }

                MouseArea {
                    id: area
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: picker.picker.pick(tile.modelData.id)
                }
            }
        }
    }
}
