#pragma once
// Tabular figures: digits that all take the same width, so that a number that counts down does
// not move. Qt 6.4 cannot ask a font for an OpenType feature (QFont::setFeature came in 6.7), so
// the text is shaped with the font's "tnum" feature by HarfBuzz (the shaper Qt itself uses) and the
// glyphs are drawn directly. Main thread only.

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QQuickPaintedItem>
#include <QRawFont>
#include <QString>

namespace corvandel {

// The glyphs of `text` in `font` with the tabular forms put in, laid out from x = 0 on the
// baseline at y = the font's ascent, and the width of their advances.
struct FigureLine {
    QGlyphRun glyphs;
    double width = 0;
};
FigureLine tabularFigureLine(const QRawFont& font, const QString& text);

// A one-line text like QML's Text whose digits are the font's tabular figures (where the font
// has them; otherwise its own).
class FigureText : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)

public:
    explicit FigureText(QQuickItem* parent = nullptr);

    QString text() const { return text_; }
    void setText(const QString& text);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    void paint(QPainter* painter) override;

signals:
    void textChanged();
    void fontChanged();
    void colorChanged();

private:
    void layOut();

    QString text_;
    QFont font_;
    QColor color_ = Qt::white;
    FigureLine line_;
};

}  // namespace corvandel
