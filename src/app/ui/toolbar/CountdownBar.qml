import QtQuick
import QtQuick.Layouts
import QtQuick.Shapes
import Corvandel.Theme
import Corvandel.Rules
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

            Shape {
                anchors.fill: parent
                layer.enabled: true
                layer.samples: 4

                ShapePath {
                    fillColor: "transparent"
                    strokeColor: Qt.rgba(Theme.record.r, Theme.record.g, Theme.record.b, 0.25)
                    strokeWidth: 3
                    capStyle: ShapePath.FlatCap

                    PathAngleArc {
                        centerX: 20
                        centerY: 20
                        radiusX: 18.5
                        radiusY: 18.5
                        startAngle: 0
                        sweepAngle: 360
                    }
                }

                ShapePath {
                    fillColor: "transparent"
                    strokeColor: Theme.record
                    strokeWidth: 3
                    capStyle: ShapePath.RoundCap
                    joinStyle: ShapePath.MiterJoin
                    miterLimit: 10

                    // From twelve o'clock, clockwise.
                    PathAngleArc {
                        centerX: 20
                        centerY: 20
                        radiusX: 18.5
                        radiusY: 18.5
                        startAngle: -90
                        sweepAngle: 360 * ring.fraction
                    }
                }
            }

            Text {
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

            Text {
                text: "Click to start now · esc cancels"
                font.family: Theme.textFont
                font.pointSize: 11 * Theme.pointsPerPixel
                color: Theme.dim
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
