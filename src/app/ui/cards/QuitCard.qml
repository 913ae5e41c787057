import QtQuick
import Corvandel.Theme
import Corvandel.Cards
import "../controls"

// The question before quitting: an open take (keep, discard, save) or uploads still waiting
// (cancel, quit). It reads the model live: the title and first answer follow `paused`, the
// detail's clock follows `elapsed`; the waiting uploads' numbers are those of the prompt.
CardFrame {
    id: card

    required property QtObject app
    readonly property var prompt: app.quitPrompt
    readonly property bool uploads: prompt.kind === "uploads"

    objectName: "quitCard"

    Symbol {
        name: card.uploads ? "icloud.and.arrow.up" : "record.circle"
        size: 22
        color: card.uploads ? Theme.warn : Theme.record
    }

    Column {
        width: 330
        spacing: 4

        Text {
            objectName: "title"
            width: parent.width
            text: Cards.quitTitle(card.prompt, card.app.paused)
            textFormat: Text.PlainText
            font.family: Theme.textFont
            font.pointSize: 13 * Theme.pointsPerPixel
            font.weight: Font.DemiBold
            color: "white"
        }

        Text {
            objectName: "detail"
            width: parent.width
            text: Cards.quitDetail(card.prompt, card.app.elapsed)
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.family: Theme.textFont
            font.pointSize: 11.5 * Theme.pointsPerPixel
            color: Theme.dim
        }

        // 4 pt more than the column's spacing above the pills.
        Row {
            topPadding: 4
            spacing: 6

            Repeater {
                model: Cards.quitPills(card.prompt, card.app.paused)

                CardPill {
                    objectName: "pill" + index
                    text: modelData.text
                    primary: modelData.primary
                    fill: modelData.primary ? Theme.record : Qt.rgba(1, 1, 1, 0.1)
                    onActivated: {
                        if (card.uploads) {
                            if (index === 0)
                                card.app.dismissQuitPrompt();
                            else
                                card.app.quitNow();
                        } else if (index === 0)
                            card.app.dismissQuitPrompt();
                        else if (index === 1)
                            card.app.discardAndQuit();
                        else
                            card.app.saveAndQuit();
                    }
                }
            }
        }
    }
}
