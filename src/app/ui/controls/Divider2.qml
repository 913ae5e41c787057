import QtQuick

// A thin vertical rule between groups of controls.
Item {
    implicitWidth: 3 + 1 + 3
    implicitHeight: 34

    Rectangle {
        anchors.centerIn: parent
        width: 1
        height: 34
        color: Qt.rgba(1, 1, 1, 0.12)
    }
}
