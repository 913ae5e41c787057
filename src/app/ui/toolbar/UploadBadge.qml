import QtQuick
import Corvandel.Theme
import Corvandel.Rules
import "../controls"

// Whether the take reaches the cloud as it is made: Live, Catching up or Offline, over the
// figures. The words and the state are the rule in ToolbarRules.h.
Item {
    id: badge

    required property QtObject app
    readonly property var upload: app.upload
    readonly property var look: Rules.uploadBadge(upload.pendingJobs, upload.memoryBytes, upload.diskBytes,
        upload.online, upload.bytesPerSecond, app.hasTake ? app.take.segments : 0)
    readonly property color symbolColor: look.state === "live" ? Theme.live : Theme.warn
    readonly property color titleColor: look.state === "live" ? "white" : Theme.warn

    implicitWidth: 168
    implicitHeight: 40

    Rectangle {
        anchors.fill: parent
        radius: 9
        antialiasing: true
        color: Qt.rgba(Theme.warn.r, Theme.warn.g, Theme.warn.b, 0.12)
        visible: badge.look.behind
    }

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8

        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: badge.look.symbol
            size: 17
            color: badge.symbolColor
        }

        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1

            Text {
                objectName: "badgeTitle"
                text: badge.look.title
                font.family: Theme.textFont
                font.pointSize: 12 * Theme.pointsPerPixel
                font.weight: Font.DemiBold
                color: badge.titleColor
            }

            Text {
                objectName: "badgeDetail"
                text: badge.look.detail
                font.family: Theme.monoFont
                font.pointSize: 10 * Theme.pointsPerPixel
                color: Theme.dim
            }
        }
    }
}
