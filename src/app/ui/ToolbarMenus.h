#pragma once
// The toolbar's menus as real top-level menus (a menu inside the panel would be cut off by the
// window, which is only as large as its content): the microphone and camera lists, the options
// menu, and the display picker's popup. QML singleton `Menus` of "Corvandel.Menus".
//
// Threads: main thread only.

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/DisplayPickerPopup.h"

class QQuickItem;

namespace corvandel {

class AppModel;

class ToolbarMenus : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ToolbarMenus() override;
    static void registerForQml();
    static ToolbarMenus* instance();

    // Each opens its menu at `anchor` (the chevron or the tile) and returns at once.
    Q_INVOKABLE void showMicrophones(QObject* app, QQuickItem* anchor);
    Q_INVOKABLE void showCameras(QObject* app, QQuickItem* anchor);
    Q_INVOKABLE void showOptions(QObject* app, QQuickItem* anchor);
    // Opens (or closes) the display picker at the Screen button.
    Q_INVOKABLE void showDisplayPicker(QObject* app, QQuickItem* anchor, bool shown);

    // The menu open now, if any (for tests and for closing it when the bar goes).
    QMenu* openMenu() const { return menu_; }
    DisplayPickerPopup* displayPicker() const { return picker_; }

private:
    QMenu* makeMenu();
    void popUp(QMenu* menu, QQuickItem* anchor);
    // A menu of devices with the chosen one checked; picking one calls `choose` on the model.
    template <class Device>
    void showDevices(const std::vector<Device>& devices, const std::optional<std::string>& chosenId,
        const QString& noneText, AppModel* model, QQuickItem* anchor, void (*choose)(AppModel&, const std::string&));

    QPointer<QMenu> menu_;
    QPointer<DisplayPickerPopup> picker_;
};

}  // namespace corvandel
