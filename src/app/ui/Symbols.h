#pragma once
// The one map from the symbol names the views use ("mic.fill", "xmark" …) to glyphs of the
// Material Icons font. Every view draws its symbols through it.

#include <QString>
#include <string_view>
#include <utility>
#include <vector>

namespace corvandel {

struct SymbolEntry {
    std::string_view name;      // the view's symbol name
    std::string_view material;  // the icon's name in the Material Icons font, for readers
    char32_t codePoint;
};

const std::vector<SymbolEntry>& symbolTable();

// The glyph for `name` as a one-character text; empty for a name the table does not hold.
QString symbolGlyph(std::string_view name);

}  // namespace corvandel
