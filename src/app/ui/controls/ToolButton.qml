import QtQuick
import Corvandel.Theme

// A 60 × 50 tile: a symbol over a caption, highlighted when `on`, lighter under the pointer.
// With `hasMenu` a chevron at the top-right corner asks for the button's menu.
Item {
    id: button

    property string symbol
    property string label
    property bool on: false
    property string help: ""
    property bool hasMenu: false
    readonly property bool hovered: tileArea.containsMouse || chevronArea.containsMouse

    signal activated()
    // The chevron was clicked; `anchorItem` is where the menu opens.
    signal menuRequested(Item anchorItem)

    implicitWidth: 60
    implicitHeight: 50

    Rectangle {
        anchors.fill: parent
        radius: 9
        antialiasing: true
        color: button.on ? Qt.rgba(1, 1, 1, 0.14) : button.hovered ? Qt.rgba(1, 1, 1, 0.07) : "transparent"
    }

    Column {
        anchors.centerIn: parent
        spacing: 3

        Item {
            width: button.width
            height: 20

            Symbol {
                anchors.centerIn: parent
                name: button.symbol
                size: 17
                color: button.on ? "white" : Qt.rgba(1, 1, 1, 0.85)
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: button.label
            font.family: Theme.textFont
            font.pointSize: 10.5 * Theme.pointsPerPixel
            color: button.on ? "white" : Theme.dim
        }
    }

    MouseArea {
        id: tileArea
        objectName: "tile"
        anchors.fill: parent
        hoverEnabled: true
        onClicked: button.activated()
    }

    Tip {
        text: chevronArea.containsMouse ? "" : button.help
    }

    Item {
        id: chevron
        objectName: "chevron"
        visible: button.hasMenu
        width: 16
        height: 16
        x: button.width - width - 3
        y: 4

        Symbol {
            anchors.centerIn: parent
            name: "chevron.down"
            // Material's chevron is drawn thinner than a heavy one: a larger box gives it the
            // same presence as a 6.5-point heavy chevron.
            size: 9
            color: Theme.dim
        }

        MouseArea {
            id: chevronArea
            anchors.fill: parent
            hoverEnabled: true
            enabled: button.hasMenu
            onClicked: button.menuRequested(chevron)
        }

        Tip {
            text: button.hasMenu ? "Choose…" : ""
        }
    }
}
