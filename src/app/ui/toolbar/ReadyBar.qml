import QtQuick
import QtQuick.Layouts
import Corvandel.Theme
import Corvandel.Rules
import Corvandel.Menus
import "../controls"

// The bar between takes: modes, sources, options, Record, the library and quitting.
Item {
    id: bar

    required property QtObject app
    required property string phase
    readonly property bool choosingDisplay: phase === "choosingDisplay"

    implicitWidth: row.implicitWidth
    implicitHeight: 62

    Glass {
        anchors.fill: parent
        glassRadius: 16
    }

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 2

        Grip {}

        ToolButton {
            id: screenButton
            objectName: "screen"
            symbol: "display"
            label: "Screen"
            on: bar.app.mode === "screen"
            help: "Record a whole display (Alt+Super+1)"
            onActivated: bar.app.chooseMode("screen")
        }

        ToolButton {
            objectName: "window"
            symbol: "macwindow"
            label: "Window"
            on: bar.app.mode === "window"
            help: "Pick a window to record (Alt+Super+2)"
            onActivated: bar.app.chooseMode("window")
        }

        ToolButton {
            objectName: "area"
            symbol: "rectangle.dashed"
            label: "Area"
            on: bar.app.mode === "area"
            help: "Draw an area to record (Alt+Super+3)"
            onActivated: bar.app.chooseMode("area")
        }

        Divider2 {}

        ToolButton {
            objectName: "mic"
            symbol: bar.app.microphoneOn ? "mic.fill" : "mic.slash"
            label: "Mic"
            on: bar.app.microphoneOn
            help: "Microphone: " + bar.app.microphoneName + " — the arrow picks another"
            hasMenu: true
            onActivated: bar.app.microphoneOn = !bar.app.microphoneOn
            onMenuRequested: anchorItem => Menus.showMicrophones(bar.app, anchorItem)
        }

        ToolButton {
            objectName: "sound"
            symbol: bar.app.systemAudioOn ? "speaker.wave.2.fill" : "speaker.slash"
            label: "Sound"
            on: bar.app.systemAudioOn
            help: "Record the computer's own sound"
            onActivated: bar.app.systemAudioOn = !bar.app.systemAudioOn
        }

        ToolButton {
            objectName: "camera"
            symbol: bar.app.cameraOn ? "video.fill" : "video"
            label: "Camera"
            on: bar.app.cameraOn
            help: "A camera bubble on screen — it is recorded with the screen"
            hasMenu: true
            onActivated: bar.app.cameraOn = !bar.app.cameraOn
            onMenuRequested: anchorItem => Menus.showCameras(bar.app, anchorItem)
        }

        Divider2 {}

        ToolButton {
            id: optionsButton
            objectName: "options"
            symbol: "slider.horizontal.3"
            label: Rules.optionsLabel(bar.app.sizeChoice, bar.app.fps)
            help: "Size, frame rate and options"
            hasMenu: true
            // The tile opens the same menu as its chevron.
            onActivated: Menus.showOptions(bar.app, optionsButton)
            onMenuRequested: anchorItem => Menus.showOptions(bar.app, anchorItem)
        }

        RecordButton {
            objectName: "record"
            Layout.leftMargin: 6
            help: Rules.recordHelp(bar.app.mode)
            onActivated: bar.app.record()
        }

        Divider2 {}

        ToolButton {
            objectName: "library"
            symbol: "rectangle.stack"
            label: "Library"
            help: "Open your recordings in the browser"
            onActivated: bar.app.openLibrary()
        }

        CloseButton {
            objectName: "close"
            Layout.rightMargin: 6
            onActivated: bar.app.requestQuit()
        }
    }

    // The display picker opens at the Screen button while the model asks for a display.
    onChoosingDisplayChanged: Menus.showDisplayPicker(bar.app, screenButton, choosingDisplay)
    Component.onCompleted: if (choosingDisplay)
        Menus.showDisplayPicker(bar.app, screenButton, true)
    Component.onDestruction: Menus.showDisplayPicker(bar.app, screenButton, false)
}
