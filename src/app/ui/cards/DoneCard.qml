import QtQuick
import Corvandel.Theme
import Corvandel.Cards
import "../controls"

// The finished take: its last frame with its length, its title to edit, how much of it is still
// on the way to the cloud, and the editor, link and close answers. The title field and "Copied"
// live as long as the card is on screen; the slot makes a new card each time it appears.
CardFrame {
    id: card

    required property QtObject app
    readonly property var take: app.take
    property bool copied: false
    readonly property var line: Cards.doneUploadLine(take)

    objectName: "doneCard"
    padding: 12

    Component.onCompleted: titleField.text = take.title || ""

    Item {
        width: 112
        height: 70

        TakeThumbnail {
            anchors.fill: parent
            app: card.app
            radius: 7
        }

        Rectangle {
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 4
            width: length.implicitWidth + 8
            height: length.implicitHeight
            radius: 3
            antialiasing: true
            color: Qt.rgba(0, 0, 0, 0.6)

            Text {
                id: length
                objectName: "length"
                anchors.centerIn: parent
                text: Cards.shortClock(card.take.duration || 0)
                font.family: Theme.monoFont
                font.pointSize: 9.5 * Theme.pointsPerPixel
                color: "white"
            }
        }
    }

    Column {
        width: 250
        spacing: 4

        TextInput {
            id: titleField
            objectName: "titleField"
            width: parent.width
            clip: true
            font.family: Theme.textFont
            font.pointSize: 13 * Theme.pointsPerPixel
            font.weight: Font.DemiBold
            color: "white"
            selectionColor: Qt.rgba(1, 1, 1, 0.3)
            selectByMouse: true
            onAccepted: {
                card.app.renameTake(text);
                Cards.releaseKeyboard(titleField);
            }
            Component.onDestruction: Cards.releaseKeyboard(titleField)

            TapHandler {
                onTapped: Cards.takeKeyboard(titleField)
            }

            Text {
                visible: titleField.text.length === 0
                text: "Title"
                font: titleField.font
                color: Qt.rgba(1, 1, 1, 0.35)
            }
        }

        Row {
            objectName: "uploadLine"
            spacing: 5

            Symbol {
                anchors.verticalCenter: parent.verticalCenter
                name: card.line.symbol
                size: 11.5
                color: card.line.warn ? Theme.warn : Theme.live
            }

            Text {
                objectName: "uploadText"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.min(implicitWidth, 250 - 19)
                text: card.line.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.family: Theme.textFont
                font.pointSize: 11.5 * Theme.pointsPerPixel
                color: card.line.warn ? Theme.warn : Theme.live
            }
        }

        // 4 pt more than the column's spacing above the buttons. A recording the service refused
        // has neither a page nor a link.
        Row {
            objectName: "doneButtons"
            visible: card.take.atService !== false
            topPadding: 4
            spacing: 6

            CardPill {
                objectName: "openEditor"
                text: "Open in editor"
                symbol: "arrow.up.forward.square"
                primary: true
                fill: Theme.accent
                textColour: Qt.rgba(0.1, 0.04, 0.02, 1)
                onActivated: {
                    card.app.renameTake(titleField.text);
                    card.app.openEditor();
                }
            }

            CardPill {
                objectName: "copyLink"
                text: card.copied ? "Copied" : "Copy link"
                symbol: card.copied ? "checkmark" : "link"
                onActivated: {
                    card.app.copyLink();
                    card.copied = true;
                }
            }
        }
    }

    CardCross {
        onActivated: card.app.closeDone()
    }
}
