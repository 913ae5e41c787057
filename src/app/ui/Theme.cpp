#include "app/ui/Theme.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QToolTip>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <xcb/xcb.h>

#include "app/ui/Symbols.h"

namespace corvandel {

namespace {

const char* const fontFiles[] = {
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
    "/usr/share/fonts/opentype/inter/Inter-Medium.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
    "/usr/share/fonts/opentype/inter/Inter-Bold.otf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf",
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf",
};

QString familyOr(const QString& family)
{
    return QFontDatabase::hasFamily(family) ? family : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

// The toolbar's content stands this far inside its window (room for the glass's shadow).
constexpr qreal toolbarMargin = 14;

}  // namespace

bool compositorActive()
{
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection())
        return false;
    xcb_connection_t* connection = x11->connection();
    int screen = 0;
    if (const char* display = std::getenv("DISPLAY")) {
        const std::string text(display);
        const auto dot = text.rfind('.');
        if (dot != std::string::npos && dot > text.rfind(':'))
            screen = std::atoi(text.c_str() + dot + 1);
    }
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> atom(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr),
        &std::free);
    if (!atom)
        return false;
    std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_NONE;
}

Theme::Theme(bool translucent, QObject* parent)
    : QObject(parent)
    , translucent_(translucent)
{ }

void Theme::loadFonts()
{
    static bool loaded = false;
    if (loaded)
        return;
    loaded = true;
    for (const char* file : fontFiles)
        QFontDatabase::addApplicationFont(QString::fromUtf8(file));
}

void Theme::registerForQml(bool translucent)
{
    static Theme* theme = nullptr;
    if (theme)
        return;
    theme = new Theme(translucent, qGuiApp);
    // One object serves every engine (the panel's, the picker's, offscreen renders); the
    // engines must not delete it.
    qmlRegisterSingletonType<Theme>("Corvandel.Theme", 1, 0, "Theme", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QJSEngine::setObjectOwnership(theme, QJSEngine::CppOwnership);
        return theme;
    });
}

QColor Theme::glassFill() const
{
    // The dark frosted fill; without a compositor the same colour fully opaque.
    return translucent_ ? QColor::fromRgbF(0.10f, 0.10f, 0.11f, 0.84f) : QColor::fromRgbF(0.10f, 0.10f, 0.11f, 1.0f);
}

double Theme::pointsPerPixel() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    return 72.0 / (dpi > 0 ? dpi : 96.0);
}

QString Theme::textFont() const
{
    return familyOr(QStringLiteral("Inter"));
}

QString Theme::monoFont() const
{
    return familyOr(QStringLiteral("DejaVu Sans Mono"));
}

QString Theme::symbolFont() const
{
    return familyOr(QStringLiteral("Material Icons"));
}

void Theme::showToolTip(QQuickItem* item, const QString& text) const
{
    if (!item || text.isEmpty())
        return;
    // Dark like the toolbar, and just above its window (Qt puts a tip about 16 pixels below
    // the point it is given, as below a pointer).
    QPalette palette = QToolTip::palette();
    palette.setColor(QPalette::ToolTipBase, QColor(0x23, 0x23, 0x26));
    palette.setColor(QPalette::ToolTipText, QColor(Qt::white));
    QToolTip::setPalette(palette);
    QFont font(textFont());
    font.setPixelSize(12);
    QToolTip::setFont(font);
    const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, 0));
    // Above the bar or card that holds the item, clear of the window's margin: not above the
    // whole window, which reaches far higher while a card stands over the bar.
    const QQuickItem* block = item;
    while (block->parentItem() && block->parentItem()->objectName() != QLatin1String("stack"))
        block = block->parentItem();
    const qreal top = block->parentItem() ? block->mapToGlobal(QPointF(0, 0)).y() - toolbarMargin
        : item->window()                  ? item->window()->y()
                                          : centre.y();
    QToolTip::showText(QPoint(int(centre.x()) - 12, int(top) - 34), text);
}

void Theme::hideToolTip() const
{
    QToolTip::hideText();
}

QString Theme::glyph(const QString& symbolName) const
{
    return symbolGlyph(symbolName.toStdString());
}

}  // namespace corvandel
