import QtQuick
import Corvandel.Theme
import Corvandel.Cards
import "../controls"

// A recording an earlier run ended before saving all of it, in the done card's form: where the
// done card has the last frame, a faint frame with a warning; its title; what was lost; the cross.
CardFrame {
    id: card

    required property QtObject app
    readonly property var texts: Cards.cutOffTexts(app.cutOff)

    objectName: "cutOffCard"
    padding: 12

    Rectangle {
        width: 112
        height: 70
        radius: 7
        antialiasing: true
        color: Qt.rgba(1, 1, 1, 0.08)

        Symbol {
            anchors.centerIn: parent
            name: "exclamationmark.triangle"
            size: 22
            color: Theme.warn
        }
    }

    Column {
        width: 250
        spacing: 4

        Text {
            objectName: "cutOffTitle"
            width: parent.width
            text: card.texts.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.textFont
            font.pointSize: 13 * Theme.pointsPerPixel
            font.weight: Font.DemiBold
            color: "white"
        }

        Row {
            spacing: 5

            Symbol {
                anchors.top: parent.top
                anchors.topMargin: 1
                name: "exclamationmark.triangle"
                size: 11.5
                color: Theme.warn
            }

            Text {
                objectName: "cutOffText"
                width: 250 - 19
                text: card.texts.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.textFont
                font.pointSize: 11.5 * Theme.pointsPerPixel
                color: Theme.warn
            }
        }
    }

    CardCross {
        onActivated: card.app.dismissCutOff()
    }
}
