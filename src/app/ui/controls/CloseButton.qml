import QtQuick
import Corvandel.Theme

// The round close button at the end of every bar. `help` is empty while a take runs.
Item {
    id: close

    property string help: "Quit Corvandel"

    signal activated()

    implicitWidth: 26
    implicitHeight: 26

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        antialiasing: true
        color: Qt.rgba(1, 1, 1, area.containsMouse ? 0.14 : 0.06)
    }

    Symbol {
        anchors.centerIn: parent
        name: "xmark"
        size: 11
        color: area.containsMouse ? "white" : Theme.dim
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: close.activated()
    }

    Tip {
        text: close.help
    }
}
