import QtQuick
import Corvandel.Theme
import "../controls"

// The red Record pill.
Item {
    id: button

    property string help

    signal activated()

    implicitWidth: content.implicitWidth + 32
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: 11
        antialiasing: true
        color: Theme.record
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 7

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 10
            height: 10
            radius: 5
            antialiasing: true
            color: "white"
        }

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Record"
            font.family: Theme.textFont
            font.pointSize: 13 * Theme.pointsPerPixel
            font.weight: Font.DemiBold
            color: "white"
        }
    }

    MouseArea {
        anchors.fill: parent
        onClicked: button.activated()
    }

    Tip {
        text: button.help
    }
}
