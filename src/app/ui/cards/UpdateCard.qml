import QtQuick
import Corvandel.Theme
import Corvandel.Cards
import "../controls"

// The update driver's one view: a found version (install or skip), the download, the
// installation, a failure or a check. Its answers go to the model's updater.
CardFrame {
    id: card

    required property QtObject app
    readonly property var offer: app.update
    readonly property var look: Cards.updateLook(offer)

    objectName: "updateCard"

    Symbol {
        name: card.look.symbol
        size: 22
        color: card.look.colour === "warn" ? Theme.warn : card.look.colour === "live" ? Theme.live
             : card.look.colour === "dim" ? Theme.dim : Theme.accent
    }

    Column {
        width: 330
        spacing: 4

        // One line, cut short before the close cross however long the version's name.
        Text {
            objectName: "title"
            width: parent.width
            text: Cards.updateTitle(card.offer)
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.family: Theme.textFont
            font.pointSize: 13 * Theme.pointsPerPixel
            font.weight: Font.DemiBold
            color: "white"
        }

        Text {
            objectName: "detail"
            width: parent.width
            text: Cards.updateDetail(card.offer)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.textFont
            font.pointSize: 11.5 * Theme.pointsPerPixel
            color: Theme.dim
        }

        Item {
            visible: card.look.bar
            width: parent.width
            height: 10

            Rectangle {
                objectName: "track"
                y: 6
                width: parent.width
                height: 4
                radius: 2
                antialiasing: true
                color: Qt.rgba(1, 1, 1, 0.12)
            }

            Rectangle {
                objectName: "progress"
                y: 6
                width: parent.width * card.look.barFraction
                height: 4
                radius: 2
                antialiasing: true
                color: Theme.accent
            }
        }

        // 4 pt more than the column's spacing above the pills.
        Row {
            visible: card.look.pills.length > 0
            topPadding: 4
            spacing: 6

            Repeater {
                model: card.look.pills

                CardPill {
                    objectName: "pill" + index
                    text: modelData.text
                    primary: modelData.primary
                    fill: modelData.primary ? Theme.accent : Qt.rgba(1, 1, 1, 0.1)
                    textColour: modelData.primary ? Qt.rgba(0.1, 0.04, 0.02, 1) : "white"
                    onActivated: Cards.updateAnswer(card.app, modelData.text)
                }
            }
        }
    }

    CardCross {
        visible: card.look.closeCross
        help: "Not now"
        onActivated: Cards.updateAnswer(card.app, "close")
    }
}
