#pragma once
// The faces the pickers draw with: Inter for text, DejaVu Sans Mono for figures, Material Icons
// for symbols. Sizes are in points, which are the painter's units in every picker view.
//
// Threads: main thread only.

#include <QFont>
#include <QString>

namespace corvandel {

QFont interFont(int points, QFont::Weight weight);
QFont figureFont(int points, QFont::Weight weight);
QFont symbolFont(int points);

// The Material Icons code point of the "checkmark" symbol.
inline const QString checkmarkSymbol = QString(QChar(0xe5ca));

}  // namespace corvandel
