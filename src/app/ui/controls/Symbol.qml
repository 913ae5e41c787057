import QtQuick
import Corvandel.Theme

// One symbol by its name (Symbols.h), `size` points tall as the views give it. Material icons
// fill about five sixths of their em box, so the font is set a little larger than the size.
Text {
    property string name
    property real size: 17

    text: Theme.glyph(name)
    font.family: Theme.symbolFont
    font.pixelSize: Math.round(size * 1.2)
    color: "white"
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    renderType: Text.QtRendering
}
