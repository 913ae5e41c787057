import QtQuick
import "../cards"

// The cards above the bar, top to bottom, 8 apart:
//   1. the quit card while `app.quitPrompt` is set, else the done card while the phase is "done"
//      and there is a take, else the cut-off card while `app.cutOff` is set and no take is
//      counting down, recording or finishing, else nothing;
//   2. the update card while `app.update` is set and no take is recording or finishing.
// A card is made afresh each time it appears, so the done card's title and "Copied" start over.
Column {
    id: slot

    required property QtObject app
    required property string phase
    readonly property bool quitting: app.quitPrompt.kind !== undefined
    readonly property bool done: !quitting && phase === "done" && app.hasTake
    readonly property bool cutOff: !quitting && !done && app.cutOff.id !== undefined && phase !== "countdown"
        && phase !== "recording" && phase !== "finishing"
    readonly property bool updating: app.update.kind !== undefined && phase !== "recording" && phase !== "finishing"
    readonly property bool hasCard: quitting || done || cutOff || updating

    spacing: 8
    visible: hasCard

    Loader {
        anchors.horizontalCenter: parent.horizontalCenter
        active: slot.quitting || slot.done || slot.cutOff
        visible: active
        sourceComponent: slot.quitting ? quitCard : slot.done ? doneCard : cutOffCard
    }

    Loader {
        anchors.horizontalCenter: parent.horizontalCenter
        active: slot.updating
        visible: active
        sourceComponent: updateCard
    }

    Component {
        id: quitCard

        QuitCard {
            app: slot.app
        }
    }

    Component {
        id: doneCard

        DoneCard {
            app: slot.app
        }
    }

    Component {
        id: cutOffCard

        CutOffCard {
            app: slot.app
        }
    }

    Component {
        id: updateCard

        UpdateCard {
            app: slot.app
        }
    }
}
