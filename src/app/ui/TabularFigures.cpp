#include "app/ui/TabularFigures.h"

#include <QPainter>
#include <set>
#include <vector>

namespace corvandel {

namespace {

// Big-endian reads that fail rather than read past the table.
class Reader {
public:
    explicit Reader(const QByteArray& bytes)
        : bytes_(bytes)
    { }

    bool u16(qsizetype at, quint32& value) const
    {
        if (at < 0 || at + 2 > bytes_.size())
            return false;
        value = quint32(byte(at)) << 8 | byte(at + 1);
        return true;
    }

    bool u32(qsizetype at, quint32& value) const
    {
        quint32 high = 0, low = 0;
        if (!u16(at, high) || !u16(at + 2, low))
            return false;
        value = high << 16 | low;
        return true;
    }

private:
    quint8 byte(qsizetype at) const { return quint8(bytes_[at]); }
    const QByteArray& bytes_;
};

// The glyphs of a coverage table in coverage-index order.
bool coverageGlyphs(const Reader& table, qsizetype at, std::vector<quint32>& glyphs)
{
    quint32 format = 0, count = 0;
    if (!table.u16(at, format) || !table.u16(at + 2, count))
        return false;
    if (format == 1) {
        for (quint32 i = 0; i < count; ++i) {
            quint32 glyph = 0;
            if (!table.u16(at + 4 + 2 * qsizetype(i), glyph))
                return false;
            glyphs.push_back(glyph);
        }
        return true;
    }
    if (format == 2) {
        for (quint32 i = 0; i < count; ++i) {
            const qsizetype range = at + 4 + 6 * qsizetype(i);
            quint32 start = 0, end = 0, firstIndex = 0;
            if (!table.u16(range, start) || !table.u16(range + 2, end) || !table.u16(range + 4, firstIndex) ||
                end < start)
                return false;
            if (glyphs.size() < firstIndex + (end - start) + 1)
                glyphs.resize(firstIndex + (end - start) + 1);
            for (quint32 glyph = start; glyph <= end; ++glyph)
                glyphs[firstIndex + (glyph - start)] = glyph;
        }
        return true;
    }
    return false;
}

void addSingleSubstitution(const Reader& table, qsizetype at, QHash<quint32, quint32>& substitutes)
{
    quint32 format = 0, coverageOffset = 0;
    std::vector<quint32> covered;
    if (!table.u16(at, format) || !table.u16(at + 2, coverageOffset) ||
        !coverageGlyphs(table, at + coverageOffset, covered))
        return;
    if (format == 1) {
        quint32 delta = 0;
        if (!table.u16(at + 4, delta))
            return;
        // The delta is a signed 16-bit number; glyph ids wrap modulo 65536.
        for (const quint32 glyph : covered)
            substitutes.insert(glyph, (glyph + delta) & 0xffff);
    } else if (format == 2) {
        quint32 count = 0;
        if (!table.u16(at + 4, count))
            return;
        for (quint32 i = 0; i < count && i < covered.size(); ++i) {
            quint32 substitute = 0;
            if (!table.u16(at + 6 + 2 * qsizetype(i), substitute))
                return;
            substitutes.insert(covered[i], substitute);
        }
    }
}

const QHash<quint32, quint32>& substitutesOf(const QRawFont& font)
{
    static QHash<QString, QHash<quint32, quint32>> known;
    const QString key = font.familyName() + QLatin1Char('\n') + font.styleName();
    auto found = known.find(key);
    if (found == known.end())
        found = known.insert(key, tabularFigureGlyphs(font.fontTable("GSUB")));
    return *found;
}

}  // namespace

QHash<quint32, quint32> tabularFigureGlyphs(const QByteArray& gsubTable)
{
    const Reader table(gsubTable);
    QHash<quint32, quint32> substitutes;
    quint32 featureList = 0, lookupList = 0, featureCount = 0, lookupCount = 0;
    if (!table.u16(6, featureList) || !table.u16(8, lookupList) || !table.u16(featureList, featureCount) ||
        !table.u16(lookupList, lookupCount))
        return substitutes;

    // One "tnum" feature for each script and language that has it, often sharing their lookups.
    std::set<quint32> lookups;
    for (quint32 i = 0; i < featureCount; ++i) {
        const qsizetype record = featureList + 2 + 6 * qsizetype(i);
        quint32 tag = 0, offset = 0, count = 0;
        if (!table.u32(record, tag) || !table.u16(record + 4, offset))
            return {};
        if (tag != 0x746e756d)  // "tnum"
            continue;
        const qsizetype feature = featureList + offset;
        if (!table.u16(feature + 2, count))
            return {};
        for (quint32 k = 0; k < count; ++k) {
            quint32 index = 0;
            if (!table.u16(feature + 4 + 2 * qsizetype(k), index))
                return {};
            lookups.insert(index);
        }
    }

    for (const quint32 index : lookups) {
        quint32 offset = 0, type = 0, subtableCount = 0;
        if (index >= lookupCount || !table.u16(lookupList + 2 + 2 * qsizetype(index), offset))
            continue;
        const qsizetype lookup = lookupList + offset;
        if (!table.u16(lookup, type) || !table.u16(lookup + 4, subtableCount))
            continue;
        for (quint32 k = 0; k < subtableCount; ++k) {
            quint32 subtableOffset = 0;
            if (!table.u16(lookup + 6 + 2 * qsizetype(k), subtableOffset))
                break;
            qsizetype subtable = lookup + subtableOffset;
            quint32 subtableType = type;
            if (type == 7) {
                // An extension subtable: the real type, and a 32-bit offset to the real subtable.
                quint32 format = 0, extensionOffset = 0;
                if (!table.u16(subtable, format) || format != 1 || !table.u16(subtable + 2, subtableType) ||
                    !table.u32(subtable + 4, extensionOffset))
                    continue;
                subtable += extensionOffset;
            }
            if (subtableType == 1)
                addSingleSubstitution(table, subtable, substitutes);
        }
    }
    return substitutes;
}

FigureLine tabularFigureLine(const QRawFont& font, const QString& text)
{
    FigureLine line;
    if (!font.isValid() || text.isEmpty())
        return line;
    QList<quint32> glyphs = font.glyphIndexesForString(text);
    const QHash<quint32, quint32>& substitutes = substitutesOf(font);
    for (quint32& glyph : glyphs)
        glyph = substitutes.value(glyph, glyph);
    const QList<QPointF> advances = font.advancesForGlyphIndexes(glyphs, QRawFont::UseDesignMetrics);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    for (const QPointF& advance : advances) {
        positions.append(QPointF(line.width, font.ascent()));
        line.width += advance.x();
    }
    line.glyphs.setRawFont(font);
    line.glyphs.setGlyphIndexes(glyphs);
    line.glyphs.setPositions(positions);
    return line;
}

FigureText::FigureText(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    layOut();
}

void FigureText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    layOut();
    emit textChanged();
}

void FigureText::setFont(const QFont& font)
{
    if (font == font_)
        return;
    font_ = font;
    layOut();
    emit fontChanged();
}

void FigureText::setColor(const QColor& color)
{
    if (color == color_)
        return;
    color_ = color;
    update();
    emit colorChanged();
}

void FigureText::layOut()
{
    const QRawFont raw = QRawFont::fromFont(font_);
    line_ = tabularFigureLine(raw, text_);
    setImplicitSize(line_.width, raw.isValid() ? raw.ascent() + raw.descent() : 0);
    update();
}

void FigureText::paint(QPainter* painter)
{
    if (line_.glyphs.isEmpty())
        return;
    painter->setRenderHint(QPainter::TextAntialiasing);
    painter->setPen(color_);
    painter->drawGlyphRun(QPointF(0, 0), line_.glyphs);
}

}  // namespace corvandel
