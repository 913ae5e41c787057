import QtQuick
import Corvandel.Theme
import "../controls"

// A card's close cross: "xmark" at 11 pt semibold in the dim colour, no backdrop.
Item {
    id: cross

    property string help

    signal activated()

    objectName: "cross"
    implicitWidth: 16
    implicitHeight: 16

    Symbol {
        anchors.centerIn: parent
        name: "xmark"
        size: 11
        font.weight: Font.DemiBold
        color: area.containsMouse ? "white" : Theme.dim
    }

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        onClicked: cross.activated()
    }

    Tip {
        text: cross.help
    }
}
