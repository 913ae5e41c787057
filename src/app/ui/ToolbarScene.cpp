#include "app/ui/ToolbarScene.h"

#include <QQmlEngine>

#include "app/ui/Theme.h"
#include "app/ui/ToolbarMenus.h"
#include "app/ui/ViewRules.h"

namespace corvandel::ToolbarScene {

void prepare(bool translucent)
{
    static bool prepared = false;
    if (prepared)
        return;
    prepared = true;
    Theme::loadFonts();
    Theme::registerForQml(translucent);
    ViewRules::registerForQml();
    ToolbarMenus::registerForQml();
}

QUrl rootUrl()
{
    return QUrl(QStringLiteral("qrc:/corvandel/ui/toolbar/ToolbarRoot.qml"));
}

}  // namespace corvandel::ToolbarScene
