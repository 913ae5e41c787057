/*
 * Shapes a line of text with HarfBuzz and paints the resulting glyphs through Qt.
 * tabularFigureLine() lends the raw font's tables to HarfBuzz, shapes in font units and scales the
 * result to pixels as a glyph run. FigureText keeps that run in line_: layOut() rebuilds it when
 * the text or font changes, and paint() only draws it.
 */
#include "app/ui/TabularFigures.h"

#include <QPainter>
#include <hb.h>
#include <memory>

namespace corvandel {

namespace {

// HarfBuzz reads the font's tables through the raw font, which outlives the face.
hb_blob_t* fontTable(hb_face_t*, hb_tag_t tag, void* rawFont)
{
    // A tag packs four letters, the first one highest: 0x636d6170 becomes "cmap".
    const char name[] = {char(tag >> 24), char(tag >> 16), char(tag >> 8), char(tag), '\0'};
    // On the heap because the blob only points at the bytes; its destroy callback frees them with
    // the last reference.
    auto* bytes = new QByteArray(static_cast<const QRawFont*>(rawFont)->fontTable(name));
    if (bytes->isEmpty()) {
        delete bytes;
        return hb_blob_get_empty();
    }
    return hb_blob_create(bytes->constData(), static_cast<unsigned>(bytes->size()), HB_MEMORY_MODE_READONLY, bytes,
        [](void* owned) { delete static_cast<QByteArray*>(owned); });
}

struct FaceDeleter {
    void operator()(hb_face_t* face) const { hb_face_destroy(face); }
};
struct FontDeleter {
    void operator()(hb_font_t* font) const { hb_font_destroy(font); }
};
struct BufferDeleter {
    void operator()(hb_buffer_t* buffer) const { hb_buffer_destroy(buffer); }
};

}  // namespace

FigureLine tabularFigureLine(const QRawFont& font, const QString& text)
{
    FigureLine line;
    if (!font.isValid() || text.isEmpty())
        return line;
    // No destroy callback is given, since the font stays the caller's. The cast only serves the
    // void pointer: fontTable() just reads.
    const std::unique_ptr<hb_face_t, FaceDeleter> face(
        hb_face_create_for_tables(fontTable, const_cast<QRawFont*>(&font), nullptr));
    const std::unique_ptr<hb_font_t, FontDeleter> shaper(hb_font_create(face.get()));
    // Advances in font units: the design metrics, scaled to the font's size below.
    const unsigned unitsPerEm = hb_face_get_upem(face.get());
    hb_font_set_scale(shaper.get(), int(unitsPerEm), int(unitsPerEm));

    const std::unique_ptr<hb_buffer_t, BufferDeleter> buffer(hb_buffer_create());
    hb_buffer_add_utf16(buffer.get(), reinterpret_cast<const uint16_t*>(text.utf16()), int(text.size()), 0, -1);
    hb_buffer_guess_segment_properties(buffer.get());
    // Tabular figures, and no kerning between them: each digit takes exactly its cell.
    const hb_feature_t features[] = {
        {HB_TAG('t', 'n', 'u', 'm'), 1, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
        {HB_TAG('k', 'e', 'r', 'n'), 0, HB_FEATURE_GLOBAL_START, HB_FEATURE_GLOBAL_END},
    };
    hb_shape(shaper.get(), buffer.get(), features, 2);

    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer.get(), &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer.get(), &count);
    // At 16 pixels and 2048 units per em, an advance of 1280 units becomes 1280 * 16 / 2048 = 10
    // pixels.
    const double scale = font.pixelSize() / double(unitsPerEm);
    QList<quint32> glyphs;
    QList<QPointF> points;
    glyphs.reserve(count);
    points.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        // After shaping, codepoint holds a glyph index, not a character.
        glyphs.append(infos[i].codepoint);
        // line.width is the pen position so far. HarfBuzz counts y upwards and Qt downwards, hence
        // the minus.
        points.append(
            QPointF(line.width + positions[i].x_offset * scale, font.ascent() - positions[i].y_offset * scale));
        line.width += positions[i].x_advance * scale;
    }
    line.glyphs.setRawFont(font);
    line.glyphs.setGlyphIndexes(glyphs);
    line.glyphs.setPositions(points);
    return line;
}

FigureText::FigureText(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
    // Gives the item its line height even while the text is empty.
    layOut();
}

void FigureText::setText(const QString& text)
{
    if (text == text_)
        return;
    text_ = text;
    // Done before the signal, so that its handlers find the implicit size of the new text.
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
    // The positions already contain the ascent, so the run starts at the item's top.
    painter->drawGlyphRun(QPointF(0, 0), line_.glyphs);
}

}  // namespace corvandel
