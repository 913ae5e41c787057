import QtQuick
import QtQuick.Layouts
import Corvandel.Theme
import Corvandel.Rules
import Corvandel.Views
import "../controls"

// The bar of the three seconds before a take: a shrinking ring around the seconds left. A click
// anywhere but on Cancel and the close button begins at once.
Item {
    id: bar

    required property QtObject app
    readonly property int count: app.countdownSeconds

    implicitWidth: row.implicitWidth + 16
    implicitHeight: 62

    Glass {
        anchors.fill: parent
        glassRadius: 16
    }

    MouseArea {
        objectName: "beginNow"
        anchors.fill: parent
        onClicked: bar.app.beginNow()
    }

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.rightMargin: 16
        spacing: 12

        Grip {}

        Item {
            id: ring
            implicitWidth: 40
            implicitHeight: 40

            property real fraction: Rules.countdownArcFraction(bar.count)

            Behavior on fraction {
                NumberAnimation {
                    duration: 900
                    easing.type: Easing.InOutQuad
                }
            }

            CountdownRing {
                objectName: "countdownRing"
                anchors.fill: parent
                fraction: ring.fraction
                color: Theme.record
            }

            // Tabular figures: 3, 2 and 1 take the same width.
            FigureText {
                objectName: "countdownDigit"
                anchors.centerIn: parent
                text: bar.count
                font.family: Theme.textFont
                font.pointSize: 20 * Theme.pointsPerPixel
                font.weight: Font.Bold
                color: "white"
            }
        }

        Column {
            spacing: 2

            Text {
                text: "Recording in " + bar.count + "…"
                font.family: Theme.textFont
                font.pointSize: 13 * Theme.pointsPerPixel
                font.weight: Font.DemiBold
                color: "white"
            }

            // Told before the take begins: it will not record the microphone the person asked for.
            Text {
                objectName: "countdownHint"
                text: bar.app.microphoneMissing ? "No microphone is connected — this take records without one."
                                                : "Click to start now · esc cancels"
                font.family: Theme.textFont
                font.pointSize: 11 * Theme.pointsPerPixel
                color: bar.app.microphoneMissing ? Theme.warn : Theme.dim
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.minimumWidth: 16
            implicitWidth: 16
        }

        Text {
            objectName: "cancel"
            text: "Cancel"
            font.family: Theme.textFont
            font.pointSize: 12 * Theme.pointsPerPixel
            color: Theme.dim

            MouseArea {
                anchors.fill: parent
                anchors.margins: -6
                onClicked: bar.app.cancelCountdown()
            }
        }

        CloseButton {
            objectName: "close"
            help: "Quit Corvandel"
            onActivated: bar.app.requestQuit()
        }
    }
}
