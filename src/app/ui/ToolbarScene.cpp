/*
 * Registers what the toolbar's QML needs and can draw that QML into an image. prepare must run
 * before a view loads rootUrl, since the root's imports rely on the registered types.
 * renderOffscreen loads the same root in a temporary view, lets its size settle, then grabs it.
 */
#include "app/ui/ToolbarScene.h"

#include <QCoreApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <cmath>

#include "app/ui/TabularFigures.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarMenus.h"
#include "app/ui/ViewRules.h"
#include "app/ui/cards/CardRules.h"
#include "app/ui/toolbar/CountdownRing.h"

namespace corvandel::ToolbarScene {

void prepare(bool translucent)
{
    // Only the first call's `translucent` takes effect; later calls return before using theirs.
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    Theme::loadFonts();
    Theme::registerForQml(translucent);
    ViewRules::registerForQml();
    ToolbarMenus::registerForQml();
    CardRules::registerForQml();
    qmlRegisterType<CountdownRing>("Corvandel.Views", 1, 0, "CountdownRing");
    qmlRegisterType<FigureText>("Corvandel.Views", 1, 0, "FigureText");
}

QUrl rootUrl()
{
    return QUrl(QStringLiteral("qrc:/corvandel/ui/toolbar/ToolbarRoot.qml"));
}

QImage renderOffscreen(QObject* model, QColor background, double scale)
{
    QQuickView view;
    view.setColor(background);
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    // Must precede setSource, which creates the root object with these properties.
    view.setInitialProperties({{"app", QVariant::fromValue(model)}});
    view.setSource(rootUrl());
    QQuickItem* root = view.rootObject();
    // A failed load leaves no root object: the errors are logged and the caller gets a null image.
    if (!root) {
        for (const QQmlError& error : view.errors())
            qWarning("toolbar render: %s", qPrintable(error.toString()));
        return {};
    }
    // Layouts settle through polish passes: let the root's size come to rest first.
    for (int pass = 0; pass < 3; ++pass) {
        view.resize(int(std::ceil(root->implicitWidth())), int(std::ceil(root->implicitHeight())));
        QCoreApplication::processEvents();
    }
    QImage image = view.grabWindow();
    if (image.isNull())
        return image;
    // Scaling pixels and ratio together keeps the size in points: 100 points at ratio 2 and scale
    // 1.5 become 300 pixels at ratio 3.
    if (scale != 1)
        image = image.scaled(image.size() * scale, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The grab comes back at ratio 1 even when the window draws at more pixels per point.
    image.setDevicePixelRatio(view.effectiveDevicePixelRatio() * scale);
    return image;
}

}  // namespace corvandel::ToolbarScene
