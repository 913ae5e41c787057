import QtQuick
import QtQuick.Layouts
import Corvandel.Theme
import Corvandel.Rules
import "../controls"

// The bar while a take records and while it is being finished.
Item {
    id: bar

    required property QtObject app
    required property string phase
    readonly property bool paused: app.paused
    readonly property bool listening: app.microphoneOn || app.systemAudioOn
    // The microphone was asked for, but none was connected when the take began: it is not recorded.
    readonly property bool withoutMicrophone: app.take.withoutMicrophone === true

    implicitWidth: row.implicitWidth
    implicitHeight: 62

    Glass {
        anchors.fill: parent
        glassRadius: 16
    }

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 4

        Grip {}

        Item {
            objectName: "stop"
            implicitWidth: 40
            implicitHeight: 40

            Rectangle {
                anchors.fill: parent
                radius: 20
                antialiasing: true
                color: Qt.rgba(Theme.record.r, Theme.record.g, Theme.record.b, 0.2)
            }

            Rectangle {
                anchors.centerIn: parent
                width: 15
                height: 15
                radius: 3
                antialiasing: true
                color: Theme.record
            }

            MouseArea {
                anchors.fill: parent
                onClicked: bar.app.stopByPerson()
            }
        }

        Column {
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            Layout.preferredWidth: 78
            spacing: 1

            Text {
                objectName: "clock"
                text: Rules.clock(bar.app.elapsed)
                font.family: Theme.monoFont
                font.pointSize: 18 * Theme.pointsPerPixel
                font.weight: Font.Bold
                color: bar.paused ? Theme.dim : "white"
            }

            Text {
                objectName: "state"
                text: bar.phase === "finishing" ? "SAVING" : bar.paused ? "PAUSED" : "● REC"
                font.family: Theme.textFont
                font.pointSize: 10 * Theme.pointsPerPixel
                font.weight: Font.Bold
                font.letterSpacing: 0.6
                color: bar.paused ? Theme.warn : Theme.record
            }
        }

        Divider2 {}

        ToolButton {
            objectName: "pause"
            symbol: bar.paused ? "play.fill" : "pause.fill"
            label: bar.paused ? "Resume" : "Pause"
            on: bar.paused
            onActivated: bar.app.togglePause()
        }

        ToolButton {
            objectName: "restart"
            symbol: "arrow.counterclockwise"
            label: "Restart"
            onActivated: bar.app.restart()
        }

        ToolButton {
            objectName: "discard"
            symbol: "trash"
            label: "Discard"
            onActivated: bar.app.discard()
        }

        Divider2 {
            visible: bar.listening
        }

        Column {
            objectName: "levels"
            visible: bar.listening
            Layout.preferredWidth: 44
            spacing: 4

            Symbol {
                objectName: "levelsSymbol"
                anchors.horizontalCenter: parent.horizontalCenter
                name: bar.withoutMicrophone ? "mic.slash" : bar.app.microphoneOn ? "mic.fill" : "speaker.wave.2.fill"
                size: 13
                color: bar.withoutMicrophone ? Theme.warn : Theme.dim
            }

            // No level for a microphone that is not recorded.
            Meter {
                objectName: "meter"
                visible: !bar.withoutMicrophone
                anchors.horizontalCenter: parent.horizontalCenter
                level: Math.max(bar.app.micLevel, bar.app.soundLevel)
                color: Theme.live
            }
        }

        Divider2 {}

        UploadBadge {
            app: bar.app
        }

        CloseButton {
            objectName: "close"
            Layout.rightMargin: 6
            help: ""
            onActivated: bar.app.requestQuit()
        }
    }
}
