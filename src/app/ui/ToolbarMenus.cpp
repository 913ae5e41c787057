/*
 * Builds the toolbar's popups from the application model and sends the person's picks back to it.
 * One ToolbarMenus object, created by registerForQml(), serves QML and C++ alike. A call from QML
 * casts its `app` argument to AppModel, fills a fresh menu from the model's state at that moment
 * and returns as soon as the menu is up; the picks arrive later through connected lambdas. Those
 * hold the model weakly, since a popup may still be open when the model goes. The display picker,
 * unlike the menus, is kept and reopened.
 */
#include "app/ui/ToolbarMenus.h"

#include <QAction>
#include <QActionGroup>
#include <QGuiApplication>
#include <QMenu>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>

#include "app/AppModel.h"
#include "app/pickers/OverlayPanel.h"
#include "app/ui/DisplayPickerPopup.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarRules.h"

namespace corvandel {

namespace {

// Set once by registerForQml() and owned by the application object. Being global, it can be
// reached from the captureless QML factory below.
ToolbarMenus* theMenus = nullptr;

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// The current device of a list: the one with the chosen id; without a chosen id the first one;
// with an id that matches none, no device.
template <class Device> int currentIndex(const std::vector<Device>& devices, const std::optional<std::string>& chosen)
{
    // For ids a, b, c: no choice gives 0, a choice of b gives 1, and a choice of x gives -1, which
    // equals no row's index, so no row is ticked.
    if (!chosen)
        return devices.empty() ? -1 : 0;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (devices[i].id == *chosen)
            return int(i);
    return -1;
}

void addHeader(QMenu* menu, const QString& title)
{
    QAction* header = menu->addAction(title);
    // Disabled, so a heading can't be picked; the property tells it from other disabled rows, such
    // as the size estimate.
    header->setEnabled(false);
    header->setProperty("header", true);
}

// The tick is set before the caller connects anything, so building a menu never counts as a pick.
// Rows form no exclusive group: the next opening builds the ticks afresh from the model.
QAction* addChoice(QMenu* menu, const QString& title, bool checked)
{
    QAction* action = menu->addAction(title);
    action->setCheckable(true);
    action->setChecked(checked);
    return action;
}

}  // namespace

// Menus and the picker go with the last window or at the quit, never from the application's
// own destructor (a widget must not outlive its application object's teardown).
ToolbarMenus::~ToolbarMenus() = default;

void ToolbarMenus::registerForQml()
{
    // A second call must not replace the object that engines may already hold.
    if (theMenus)
        return;
    theMenus = new ToolbarMenus(qGuiApp);
    // Neither popup has a parent that would delete it, so both are deleted here while the
    // application object still exists. Either pointer may be null by then, which delete accepts.
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, theMenus, [] {
        delete theMenus->menu_;
        delete theMenus->picker_;
    });
    // One object serves every engine (the panel's, the picker's, offscreen renders); the
    // engines must not delete it.
    qmlRegisterSingletonType<ToolbarMenus>("Corvandel.Menus", 1, 0, "Menus", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QJSEngine::setObjectOwnership(theMenus, QJSEngine::CppOwnership);
        return theMenus;
    });
}

// Null until registerForQml() has run.
ToolbarMenus* ToolbarMenus::instance()
{
    return theMenus;
}

QMenu* ToolbarMenus::makeMenu()
{
    // At most one menu exists at a time. One that has closed deletes itself and clears the
    // QPointer, so this delete matters only for a menu still there.
    delete menu_;
    auto* menu = new QMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Without it the corners outside the 8px rounded border would be painted opaque.
    menu->setAttribute(Qt::WA_TranslucentBackground);
    menu->setWindowFlag(Qt::FramelessWindowHint);
    keepAboveOverlays(menu);
    // The dark look of the toolbar the menu opens from.
    menu->setStyleSheet(
        QStringLiteral("QMenu { background: #232326; border: 1px solid rgba(255,255,255,36); border-radius: 8px;"
                       " padding: 5px 0px; font-family: '%1'; font-size: 13px; color: white; }"
                       "QMenu::item { padding: 5px 22px 5px 28px; border-radius: 5px; margin: 0px 5px; }"
                       "QMenu::item:selected { background: rgba(255,255,255,30); }"
                       "QMenu::item:disabled { color: rgba(255,255,255,150); }"
                       "QMenu::indicator { width: 14px; height: 14px; left: 9px; }"
                       "QMenu::separator { height: 1px; background: rgba(255,255,255,30); margin: 5px 10px; }")
            .arg(Theme(true).textFont()));
    menu_ = menu;
    return menu;
}

void ToolbarMenus::popUp(QMenu* menu, QQuickItem* anchor)
{
    if (!anchor) {
        menu->popup(QCursor::pos());
        return;
    }
    // The toolbar sits low on the screen: the menu opens above the control, else below it.
    const QPointF top = anchor->mapToGlobal(QPointF(0, 0));
    // The menu has not been shown yet, so its height comes from the size hint. With a control at y
    // 900 and a menu 200 high, the menu starts at 900 - 200 - 6 = 694. With the control at y 100
    // that gives -106, above a screen area starting at 0, so a control 40 high puts it at 100 + 40
    // + 6 = 146.
    const QSize size = menu->sizeHint();
    QPoint at(int(top.x()), int(top.y()) - size.height() - 6);
    const QScreen* screen = QGuiApplication::screenAt(top.toPoint());
    if (screen && at.y() < screen->availableGeometry().top())
        at.setY(int(top.y() + anchor->height()) + 6);
    menu->popup(at);
}

void ToolbarMenus::showMicrophones(QObject* app, QQuickItem* anchor)
{
    auto* model = qobject_cast<AppModel*>(app);
    if (!model)
        return;
    showDevices(model->microphones(), model->microphoneID(), QStringLiteral("No microphone is connected"), model,
        anchor, [](AppModel& chosen, const std::string& id) {
            // Picking a device also switches it on, even when it is the one already ticked.
            chosen.setMicrophoneID(id);
            chosen.setMicrophoneOn(true);
        });
}

void ToolbarMenus::showCameras(QObject* app, QQuickItem* anchor)
{
    auto* model = qobject_cast<AppModel*>(app);
    if (!model)
        return;
    showDevices(model->cameras(), model->cameraID(), QStringLiteral("No camera is connected"), model, anchor,
        [](AppModel& chosen, const std::string& id) {
            chosen.setCameraID(id);
            chosen.setCameraOn(true);
        });
}

// `choose` is a plain function pointer, so the callers' lambdas can capture nothing and get the
// model as an argument.
template <class Device>
void ToolbarMenus::showDevices(const std::vector<Device>& devices, const std::optional<std::string>& chosenId,
    const QString& noneText, AppModel* model, QQuickItem* anchor, void (*choose)(AppModel&, const std::string&))
{
    QMenu* menu = makeMenu();
    // An empty menu would open as a bare sliver: say why there is nothing to pick.
    if (devices.empty())
        menu->addAction(noneText)->setEnabled(false);
    const int current = currentIndex(devices, chosenId);
    QPointer<AppModel> guarded(model);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        // Copied, because the pick comes after this call has returned, when `devices` may be gone.
        const std::string id = devices[i].id;
        connect(addChoice(menu, text(devices[i].name), int(i) == current), &QAction::triggered, menu,
            [guarded, id, choose] {
                if (guarded)
                    choose(*guarded, id);
            });
    }
    popUp(menu, anchor);
}

void ToolbarMenus::showOptions(QObject* app, QQuickItem* anchor)
{
    auto* model = qobject_cast<AppModel*>(app);
    if (!model)
        return;
    QMenu* menu = makeMenu();
    QPointer<AppModel> guarded(model);

    addHeader(menu, QStringLiteral("Frame rate"));
    for (int fps : FrameRate::all)
        connect(addChoice(menu, text(toolbar::frameRateTitle(fps)), model->fps() == fps), &QAction::triggered, menu,
            [guarded, fps] {
                if (guarded)
                    guarded->setFps(fps);
            });

    menu->addSeparator();
    addHeader(menu, QStringLiteral("Size"));
    for (SizeChoice choice : allSizeChoices) {
        const bool current = model->sizeChoice() == choice;
        // Custom is a settings-window choice: listed only while it is the current one.
        if (choice == SizeChoice::custom && !current)
            continue;
        QString title = text(toolbar::shortSizeName(choice));
        // Only the current size shows its preview, since previewSize() is asked without naming a
        // choice.
        if (current)
            title += QStringLiteral(" — ") + text(model->previewSize());
        connect(addChoice(menu, title, current), &QAction::triggered, menu, [guarded, choice] {
            if (guarded)
                guarded->setSizeChoice(choice);
        });
    }

    menu->addSeparator();
    addHeader(menu, QStringLiteral("Video"));
    for (VideoCodec codec : allVideoCodecs)
        connect(addChoice(menu, text(toolbar::codecTitle(codec)), model->codec() == codec), &QAction::triggered, menu,
            [guarded, codec] {
                if (guarded)
                    guarded->setCodec(codec);
            });

    menu->addSeparator();
    // Information only; it is read once per opening, so a changed setting shows in it the next
    // time the menu opens.
    QAction* estimate = menu->addAction(text(model->sizeEstimate()));
    estimate->setEnabled(false);
    QAction* countdown = addChoice(menu, QStringLiteral("3-second countdown"), model->countdownOn());
    // Takes the row's new state from toggled, where the other choices pass a fixed value.
    connect(countdown, &QAction::toggled, menu, [guarded](bool on) {
        if (guarded)
            guarded->setCountdownOn(on);
    });

    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Open recordings")), &QAction::triggered, menu, [guarded] {
        if (guarded)
            guarded->openLibrary();
    });
    connect(menu->addAction(QStringLiteral("Settings…")), &QAction::triggered, menu, [guarded] {
        if (guarded && guarded->desktop())
            guarded->desktop()->showSettings();
    });
    popUp(menu, anchor);
}

void ToolbarMenus::showDisplayPicker(QObject* app, QQuickItem* anchor, bool shown)
{
    auto* model = qobject_cast<AppModel*>(app);
    // Closing comes before the model check, so it works without a model and never creates a picker
    // just to close it.
    if (!shown) {
        if (picker_)
            picker_->close();
        return;
    }
    if (!model)
        return;
    if (!picker_) {
        // Created at the first opening and tied to that anchor's window. If the window's end
        // deletes it, the QPointer turns null and the next opening makes a new one.
        picker_ = new DisplayPickerPopup();
        // The picker belongs with the toolbar it opens from and goes when that window goes.
        if (anchor && anchor->window())
            connect(anchor->window(), &QObject::destroyed, picker_, [this] { delete picker_; });
    }
    picker_->open(model, anchor);
}

}  // namespace corvandel
