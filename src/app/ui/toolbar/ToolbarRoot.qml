import QtQuick
import Corvandel.Rules
import "../controls"

// The toolbar's whole content, from top to bottom: the cards, the notice, and always exactly one
// bar. The window is exactly this large and grows upwards when something appears above the bar.
Item {
    id: root

    required property QtObject app
    // The phase by name: "countdown", "ready", "choosingDisplay", "recording", "finishing", "done".
    readonly property string phase: Rules.phaseName(app.phase)
    readonly property bool taking: phase === "recording" || phase === "finishing"

    implicitWidth: column.implicitWidth + 28
    implicitHeight: column.implicitHeight + 28

    Column {
        id: column
        objectName: "stack"
        x: 14
        y: 14
        spacing: 8

        // 1 and 2: the quit or done card, then the update card.
        CardSlot {
            anchors.horizontalCenter: parent.horizontalCenter
            app: root.app
            phase: root.phase
        }

        // 3: the notice, hidden while a take runs.
        NoticePill {
            objectName: "notice"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.app.message.length > 0 && !root.taking
            text: root.app.message
            onDismissed: root.app.message = ""
        }

        // 4: the bar.
        Loader {
            id: bar
            objectName: "bar"
            anchors.horizontalCenter: parent.horizontalCenter
            sourceComponent: root.phase === "countdown" ? countdownBar : root.taking ? recordingBar : readyBar
        }
    }

    Component {
        id: readyBar

        ReadyBar {
            app: root.app
            phase: root.phase
        }
    }

    Component {
        id: countdownBar

        CountdownBar {
            app: root.app
        }
    }

    Component {
        id: recordingBar

        RecordingBar {
            app: root.app
            phase: root.phase
        }
    }
}
