#pragma once
// The toolbar's look shared by every view: the five palette colours, the glass fill and border,
// the fonts (Inter for text, DejaVu Sans Mono for figures, Material Icons for symbols) and the
// symbol glyphs. QML reads it as the singleton `Theme`. Main thread only.

#include <QColor>
#include <QObject>
#include <QString>

class QQuickItem;

namespace corvandel {

namespace Palette {
inline const QColor record = QColor::fromRgbF(1.0f, 0.27f, 0.23f);
inline const QColor accent = QColor::fromRgbF(1.0f, 0.416f, 0.239f);
inline const QColor live = QColor::fromRgbF(0.2f, 0.84f, 0.29f);
inline const QColor warn = QColor::fromRgbF(1.0f, 0.84f, 0.04f);
inline const QColor dim = QColor::fromRgbF(1.0f, 1.0f, 1.0f, 0.62f);
}  // namespace Palette

// True when a compositing manager owns _NET_WM_CM_S<screen> on the X display the program runs on,
// so that translucent windows blend with what lies behind them. False on other platforms.
bool compositorActive();

class Theme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor record READ record CONSTANT)
    Q_PROPERTY(QColor accent READ accent CONSTANT)
    Q_PROPERTY(QColor live READ live CONSTANT)
    Q_PROPERTY(QColor warn READ warn CONSTANT)
    Q_PROPERTY(QColor dim READ dim CONSTANT)
    Q_PROPERTY(bool translucent READ translucent CONSTANT)
    Q_PROPERTY(QColor glassFill READ glassFill CONSTANT)
    Q_PROPERTY(QColor glassBorder READ glassBorder CONSTANT)
    Q_PROPERTY(QString textFont READ textFont CONSTANT)
    // Sizes are given in points of the toolbar's layout (one a pixel at scale 1); a font's point
    // size is that times this factor, so that fractional sizes such as 11.5 keep their fraction.
    Q_PROPERTY(double pointsPerPixel READ pointsPerPixel CONSTANT)
    Q_PROPERTY(QString monoFont READ monoFont CONSTANT)
    Q_PROPERTY(QString symbolFont READ symbolFont CONSTANT)

public:
    // `translucent`: draw the glass see-through (a compositor is running) or opaque.
    explicit Theme(bool translucent, QObject* parent = nullptr);

    // Loads the fonts from their Debian packages' files once per process; families that cannot
    // be loaded fall back to the system's default font (symbols then show as nothing).
    static void loadFonts();
    // Makes `Theme` known to QML as a singleton; call once, before the first view loads.
    static void registerForQml(bool translucent);

    QColor record() const { return Palette::record; }
    QColor accent() const { return Palette::accent; }
    QColor live() const { return Palette::live; }
    QColor warn() const { return Palette::warn; }
    QColor dim() const { return Palette::dim; }
    bool translucent() const { return translucent_; }
    QColor glassFill() const;
    QColor glassBorder() const { return QColor::fromRgbF(1, 1, 1, 0.14f); }
    QString textFont() const;
    double pointsPerPixel() const;
    QString monoFont() const;
    QString symbolFont() const;

    // Shows `text` as a tooltip just above `item` (a real top-level tip), or hides it.
    Q_INVOKABLE void showToolTip(QQuickItem* item, const QString& text) const;
    Q_INVOKABLE void hideToolTip() const;
    // The glyph of a symbol name of Symbols.h.
    Q_INVOKABLE QString glyph(const QString& symbolName) const;

private:
    bool translucent_;
};

}  // namespace corvandel
