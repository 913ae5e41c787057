/*
 * Checks that each symbol table entry has a unique name, a code point the Material Icons font can
 * draw and a lookup that returns that code point, and that the theme names the expected font
 * families.
 */
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRawFont>
#include <gtest/gtest.h>
#include <set>

#include "app/ui/Symbols.h"
#include "app/ui/Theme.h"

using namespace corvandel;

TEST(Symbols, EveryNameHasAGlyphInTheIconFont)
{
    Theme::loadFonts();
    const QRawFont font(
        QStringLiteral("/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf"), 24);
    ASSERT_TRUE(font.isValid());
    std::set<std::string_view> names;
    for (const SymbolEntry& entry : symbolTable()) {
        // insert gives false in second when the set already holds the name, so a repeated name
        // fails here.
        EXPECT_TRUE(names.insert(entry.name).second) << "twice: " << entry.name;
        EXPECT_TRUE(font.supportsCharacter(entry.codePoint)) << entry.name << " → " << entry.material;
        EXPECT_EQ(symbolGlyph(entry.name).toUcs4().value(0), entry.codePoint);
    }
    EXPECT_TRUE(symbolGlyph("no.such.symbol").isEmpty());
}

TEST(Symbols, TextAndFigureFontsLoad)
{
    Theme::loadFonts();
    const Theme theme(true);
    EXPECT_EQ(theme.textFont(), "Inter");
    EXPECT_EQ(theme.monoFont(), "DejaVu Sans Mono");
    EXPECT_EQ(theme.symbolFont(), "Material Icons");
}
