import QtQuick
import Corvandel.Theme

// The one-line notice above the bar; a click anywhere on it dismisses it.
Item {
    id: pill

    property string text

    signal dismissed()

    implicitWidth: label.implicitWidth + 24
    implicitHeight: label.implicitHeight + 14

    Glass {
        anchors.fill: parent
        glassRadius: 10
    }

    Text {
        id: label
        anchors.centerIn: parent
        text: pill.text
        textFormat: Text.PlainText
        font.family: Theme.textFont
        font.pointSize: 11.5 * Theme.pointsPerPixel
        color: Theme.dim
    }

    MouseArea {
        anchors.fill: parent
        onClicked: pill.dismissed()
    }
}
