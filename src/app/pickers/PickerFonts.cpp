/*
 * Builds the pickers' fonts through one helper that sets size, weight and hinting alike.
 */
#include "app/pickers/PickerFonts.h"

namespace corvandel {
namespace {

QFont font(const QString& family, int points, QFont::Weight weight)
{
    QFont font(family);
    // Pixel size counts in painter units, which are points here; setPointSize() would scale by the
    // screen's DPI as well.
    font.setPixelSize(points);
    font.setWeight(weight);
    font.setStyleHint(QFont::SansSerif);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

}  // namespace

QFont interFont(int points, QFont::Weight weight)
{
    return font(QStringLiteral("Inter"), points, weight);
}

QFont figureFont(int points, QFont::Weight weight)
{
    QFont f = font(QStringLiteral("DejaVu Sans Mono"), points, weight);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QFont symbolFont(int points)
{
    return font(QStringLiteral("Material Icons"), points, QFont::Normal);
}

}  // namespace corvandel
