import QtQuick
import Corvandel.Theme
import "../controls"

// One of a card's answers: its text at 12 pt on a rounded fill, 10 pt in from the sides and 5 pt
// from top and bottom. `fill` and `textColour` are the card's choice for primary and secondary.
Item {
    id: pill

    property string text
    property bool primary: false
    property string symbol
    property color fill: Qt.rgba(1, 1, 1, 0.1)
    property color textColour: "white"

    signal activated()

    implicitWidth: row.implicitWidth + 20
    implicitHeight: Math.max(label.implicitHeight, 14) + 10

    Rectangle {
        anchors.fill: parent
        radius: 7
        antialiasing: true
        color: pill.fill
        opacity: area.pressed ? 0.8 : 1
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4

        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            visible: pill.symbol.length > 0
            name: pill.symbol
            size: 12
            color: pill.textColour
        }

        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: pill.text
            textFormat: Text.PlainText
            font.family: Theme.textFont
            font.pointSize: 12 * Theme.pointsPerPixel
            font.weight: pill.primary ? Font.DemiBold : Font.Normal
            color: pill.textColour
        }
    }

    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: pill.activated()
    }
}
