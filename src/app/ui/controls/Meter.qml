import QtQuick
import Corvandel.Rules

// Seven bars rising left to right; how many light up is the rule in ToolbarRules.h.
Item {
    id: meter
    objectName: "meter"

    property real level: 0
    property color color: "white"
    readonly property int lit: Rules.meterLitBars(level)

    implicitWidth: 7 * 2 + 6 * 1.5
    implicitHeight: 14

    Row {
        anchors.bottom: parent.bottom
        spacing: 1.5

        Repeater {
            model: 7

            Rectangle {
                required property int index
                anchors.bottom: parent.bottom
                width: 2
                height: 4 + 1.5 * index
                radius: 1
                antialiasing: true
                color: index < meter.lit ? meter.color : Qt.rgba(1, 1, 1, 0.18)

                Behavior on color {
                    ColorAnimation {
                        duration: 80
                        easing.type: Easing.Linear
                    }
                }
            }
        }
    }
}
