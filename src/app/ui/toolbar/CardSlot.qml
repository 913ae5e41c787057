import QtQuick

// The cards above the bar, top to bottom, 8 apart:
//   1. the quit card while `app.quitPrompt` is set, else the done card while the phase is "done"
//      and there is a take, else nothing;
//   2. the update card while `app.update` is set and no take is recording or finishing.
// The cards are their own views; each goes in here as one more child, visible by its rule, and
// `hasCard` says whether any of them shows (the slot then takes its place in the toolbar).
Column {
    id: slot

    required property QtObject app
    required property string phase
    property bool hasCard: false

    spacing: 8
    visible: hasCard
}
