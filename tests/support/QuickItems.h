#pragma once
// Finding a shown item of a Qt Quick scene by its object name.

#include <QQuickItem>
#include <QString>

namespace corvandel::testing {

// The first visible item named `name` under `item` (itself included).
inline QQuickItem* findVisibleItem(QQuickItem* item, const QString& name)
{
    if (!item || !item->isVisible())
        return nullptr;
    if (item->objectName() == name)
        return item;
    for (QQuickItem* child : item->childItems())
        if (QQuickItem* found = findVisibleItem(child, name))
            return found;
    return nullptr;
}

}  // namespace corvandel::testing
