#include "app/shell/AppDelegate.h"

#include <QAction>
#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>
#include <X11/keysym.h>
#include <algorithm>

#include "app/AppModel.h"
#include "app/Updater.h"
#include "app/camera/CameraBubble.h"
#include "app/camera/CameraNotices.h"
#include "app/camera/QtCameraSource.h"
#include "app/model/RunningTake.h"
#include "app/model/SettingsStore.h"
#include "app/pickers/AreaPicker.h"
#include "app/pickers/WindowPicker.h"
#include "app/shell/DisplayLoss.h"
#include "app/shell/ShellHotKeys.h"
#include "app/shell/UpdateHold.h"
#include "app/ui/ToolbarController.h"
#include "app/ui/settings/SettingsWindow.h"
#include "core/Log.h"
#include "core/update/UpdateFramework.h"

namespace corvandel {

namespace {

const Logger& shellLog()
{
    static const Logger logger("shell");
    return logger;
}

// "record.circle": a ring with a dot, drawn for the tray at the sizes hosts ask for.
QIcon recordCircleIcon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        // Light shapes with a dark edge read on light and dark panels alike.
        const QColor light(236, 236, 236), edge(40, 40, 40);
        const double ring = size / 10.0, line = std::max(1.0, size / 32.0);
        QPainterPath shape;
        shape.addEllipse(QRectF(line, line, size - 2 * line, size - 2 * line));
        shape.addEllipse(QRectF(line + ring, line + ring, size - 2 * (line + ring), size - 2 * (line + ring)));
        const double dot = size * 0.44;
        shape.addEllipse(QRectF((size - dot) / 2, (size - dot) / 2, dot, dot));
        painter.setPen(QPen(edge, line));
        painter.setBrush(light);
        painter.drawPath(shape);
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

bool takeRunning(const AppModel& model)
{
    const auto kind = model.phase().kind;
    return kind == AppModel::PhaseKind::recording || kind == AppModel::PhaseKind::finishing;
}

}  // namespace

AppDelegate::AppDelegate(QObject* parent)
    : QObject(parent)
    , termination_([this] { return model_ ? model_->queue().persistAllAndWait() : 0; })
    , desktop_(termination_)
{
    desktop_.showSettingsHook = [this] {
        if (model_)
            SettingsWindow::show(*model_);
    };
}

AppDelegate::~AppDelegate()
{
    // A rescue under way still uses the model: this waits for it (and the process ends there).
    DisplayLoss::setRescue({});
    // A save under way still uses the model's queue.
    termination_.waitForSave();
    if (hotKeys_ && escKey_)
        hotKeys_->unregister(*escKey_);
    // The icon refers to the menu: it goes first.
    delete statusItem_;
    statusItem_ = nullptr;
    menu_.reset();
    toolbar_.reset();
    if (model_) {
        model_->setPickers(nullptr);
        model_->setDesktop(nullptr);
        desktop_.watchOwnWindows({});
        model_->setUpdater(nullptr);
        model_->setCameraBubble(nullptr);
    }
    updater_.reset();
    desktop_.setCameraBubble(nullptr);
    windowPicker_.reset();
    areaPicker_.reset();
    model_.reset();
}

void AppDelegate::applicationDidFinishLaunching()
{
    if (launched_)
        return;
    launched_ = true;

    // 1. The model, with this delegate as its pickers and the desktop it runs on.
    AppModel::Dependencies dependencies;
    dependencies.queueHooks.spoolLock = spoolLock_;
    model_ = std::make_unique<AppModel>(std::move(dependencies));
    model_->setPickers(this);
    model_->setDesktop(&desktop_);
    QPointer<AppDelegate> watcher(this);
    desktop_.watchOwnWindows([watcher] {
        if (watcher && watcher->model_)
            watcher->model_->ownWindowShowing();
    });
    // Every ending lets a running take end properly first; so does the display going away, which
    // leaves no event loop to do it in.
    QPointer<AppDelegate> guard(this);
    termination_.prepare = [guard](std::function<void()> ready) {
        if (guard && guard->model_)
            guard->model_->endTakeForQuit(std::move(ready));
        else
            ready();
    };
    DisplayLoss::setRescue([take = model_->runningTake(), queue = &model_->queue()] {
        take->finishNow("the X server went away");
        // The process ends right after, without destructors: the queue must not be in the middle
        // of removing a sent job's files then.
        queue->persistAllAndStop();
    });
    // The camera bubble the model shows and hides; when no camera works the setting goes off.
    cameraBubble_ = std::make_unique<CameraBubble>(std::make_unique<QtCameraSource>());
    desktop_.setCameraBubble(cameraBubble_.get());
    model_->setCameraBubble(cameraBubble_.get());
    reportCameraFailures(*cameraBubble_, *model_);

    // 2. The update driver, only when the build names a feed.
    QPointer<AppDelegate> self(this);
    if (Updater::feedConfigured()) {
        Updater::ProgramHooks hooks;
        hooks.openURL = [self](const std::string& url) {
            if (self)
                self->desktop_.openURL(url);
        };
        hooks.terminate = [self] {
            if (self)
                self->termination_.request("installing an update");
        };
        hooks.storedFeedURL = [self]() -> std::optional<std::string> {
            if (!self || !self->model_)
                return std::nullopt;
            return self->model_->settings().text(Updater::feedURLDefaultsKey);
        };
        updater_ = Updater::forProgram(std::move(hooks));
        holdUpdatesDuringTakes(*updater_, *model_, this);
        model_->setUpdater(updater_.get());
    }

    // 3. The shortcuts, for the life of the program: taken before the toolbar appears, so that
    // they work from the moment the person sees the program.
    registerHotKeys();

    // 4. The toolbar; its anchor lives in the model's one user-defaults store.
    toolbar_ = std::make_unique<ToolbarController>(model_.get(), AnchorStorage::inSettings(model_->settings()));
    toolbar_->show();

    // 5. The tray icon and its menu.
    buildStatusItem();

    // 6. Update offers reach the model (and bring the toolbar up); a background check when the
    // engine checks by itself.
    if (updater_) {
        updater_->present = [self](const std::optional<UpdateOffer>& offer) {
            if (!self || !self->model_)
                return;
            self->model_->setUpdate(offer);
            if (offer && self->toolbar_)
                self->toolbar_->show();
        };
        if (UpdateFramework* engine = updater_->frameworkUpdater(); engine && engine->automaticallyChecksForUpdates())
            engine->checkForUpdatesInBackground();
    }

    // 7. Not signed in: the settings window.
    if (!model_->configured())
        desktop_.showSettings();

    // 8. The phase watch: now and on every change.
    connect(model_.get(), &AppModel::phaseChanged, this, [self] {
        if (self)
            self->phaseDidChange();
    });
    connect(model_.get(), &AppModel::pausedChanged, this, [self] {
        if (self)
            self->menuNeedsUpdate();
    });
    phaseDidChange();

    // The session ending asks the program to end: the same termination.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, [self] {
        if (self)
            self->termination_.request("the session is ending");
    });
}

void AppDelegate::buildStatusItem()
{
    menu_ = std::make_unique<QMenu>();
    QPointer<AppDelegate> self(this);
    // Some tray hosts never say that the menu is about to open; the phase watch rebuilds it too.
    connect(menu_.get(), &QMenu::aboutToShow, this, [self] {
        if (self)
            self->menuNeedsUpdate();
    });
    statusItem_ = new QSystemTrayIcon(recordCircleIcon(), this);
    statusItem_->setToolTip("Corvandel");
    statusItem_->setContextMenu(menu_.get());
    // A click opens the menu as a right click does, as a status item's menu opens. A click soon
    // after the last one on the icon arrives as a double click: it opens the menu too.
    connect(statusItem_, &QSystemTrayIcon::activated, this, [self](QSystemTrayIcon::ActivationReason reason) {
        if (!self || (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick))
            return;
        self->menuNeedsUpdate();
        self->menu_->popup(QCursor::pos());
    });
    menuNeedsUpdate();
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        shellLog().notice("no system tray yet; the icon appears when one starts");
    statusItem_->show();
}

std::vector<StatusMenuEntry> AppDelegate::menuEntries() const
{
    StatusMenuState state;
    if (model_) {
        state.takeRunning = takeRunning(*model_);
        state.paused = model_->paused();
    }
    state.toolbarVisible = toolbar_ && toolbar_->isVisible();
    state.hasUpdater = updater_ != nullptr;
    return statusMenuEntries(state);
}

void AppDelegate::menuNeedsUpdate()
{
    if (!menu_)
        return;
    menu_->clear();
    QPointer<AppDelegate> self(this);
    for (const StatusMenuEntry& entry : menuEntries()) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        // The shortcut is global (registered with the X server); the menu only shows it.
        QString title = QString::fromStdString(entry.title);
        if (entry.key)
            title += "\t" + QString::fromStdString(shortcutText(entry.key));
        QAction* action = menu_->addAction(title);
        const MenuCommand command = entry.command;
        connect(action, &QAction::triggered, this, [self, command] {
            if (self)
                self->run(command);
        });
    }
}

void AppDelegate::run(MenuCommand command)
{
    if (!model_)
        return;
    switch (command) {
    case MenuCommand::togglePause:
        model_->togglePause();
        break;
    case MenuCommand::stopRecording:
        model_->stop("stopped by the person");
        break;
    case MenuCommand::discardRecording:
        model_->discard();
        break;
    case MenuCommand::recordScreen:
        model_->choose(CaptureMode::screen);
        break;
    case MenuCommand::recordWindow:
        model_->choose(CaptureMode::window);
        break;
    case MenuCommand::recordArea:
        model_->choose(CaptureMode::area);
        break;
    case MenuCommand::toggleToolbar:
        if (toolbar_ && toolbar_->isVisible())
            toolbar_->hide();
        else if (toolbar_)
            toolbar_->show();
        break;
    case MenuCommand::openRecordings:
        model_->openLibrary();
        break;
    case MenuCommand::settings:
        desktop_.showSettings();
        break;
    case MenuCommand::checkForUpdates:
        if (UpdateFramework* engine = updater_ ? updater_->frameworkUpdater() : nullptr;
            engine && engine->canCheckForUpdates())
            engine->checkForUpdates();
        break;
    case MenuCommand::quit:
        // At once, without the quit prompt, also during a take.
        termination_.request("Quit Corvandel");
        break;
    }
    menuNeedsUpdate();
}

void AppDelegate::registerHotKeys()
{
    hotKeys_ = std::make_unique<ShellHotKeys>();
    QPointer<AppDelegate> self(this);
    auto call = [self](void (*action)(AppModel&)) {
        return [self, action] {
            if (self && self->model_)
                action(*self->model_);
        };
    };
    const std::uint32_t altSuper = HotKeys::alt | HotKeys::super;
    hotKeys_->registerKey(XK_1, altSuper, call([](AppModel& m) { m.choose(CaptureMode::screen); }));
    hotKeys_->registerKey(XK_2, altSuper, call([](AppModel& m) { m.choose(CaptureMode::window); }));
    hotKeys_->registerKey(XK_3, altSuper, call([](AppModel& m) { m.choose(CaptureMode::area); }));
    hotKeys_->registerKey(XK_r, altSuper, call([](AppModel& m) { m.record(); }));
    hotKeys_->registerKey(XK_p, altSuper, call([](AppModel& m) { m.togglePause(); }));
}

void AppDelegate::phaseDidChange()
{
    if (!model_)
        return;
    const auto kind = model_->phase().kind;
    const bool countdown = kind == AppModel::PhaseKind::countdown;
    if (!countdown && escKey_) {
        hotKeys_->unregister(*escKey_);
        escKey_.reset();
    }
    if (countdown && !escKey_) {
        QPointer<AppDelegate> self(this);
        escKey_ = hotKeys_->registerKey(XK_Escape, 0, [self] {
            if (self && self->model_)
                self->model_->cancelCountdown();
        });
    }
    menuNeedsUpdate();
}

void AppDelegate::open(const std::vector<std::string>& urls)
{
    QPointer<AppDelegate> self(this);
    for (const std::string& url : urls) {
        // Each address on a turn of its own: the model decides what it is.
        QTimer::singleShot(0, this, [self, url] {
            if (self && self->model_)
                self->model_->handleOpen(url);
        });
    }
}

void AppDelegate::reopen()
{
    if (toolbar_)
        toolbar_->show();
    menuNeedsUpdate();
}

void AppDelegate::pickWindow(WindowDone done)
{
    if (!windowPicker_)
        windowPicker_ = std::make_unique<WindowPicker>();
    // On a turn of its own, as the model's call may come from inside a key or menu event.
    QPointer<AppDelegate> self(this);
    QTimer::singleShot(0, this, [self, done = std::move(done)]() mutable {
        if (!self) {
            done(std::nullopt);
            return;
        }
        self->windowPicker_->start(std::move(done));
    });
}

void AppDelegate::pickArea(std::vector<Display> displays, AreaDone done)
{
    if (!areaPicker_)
        areaPicker_ = std::make_unique<AreaPicker>();
    QPointer<AppDelegate> self(this);
    areaPicker_->start(std::move(displays), lastAreaRect_,
        [self, done = std::move(done)](std::optional<std::pair<Display, PointRect>> result) {
            // The selection at this moment, also after a cancel, is where the next pick starts.
            if (self && self->areaPicker_)
                self->lastAreaRect_ = self->areaPicker_->rect();
            done(std::move(result));
        });
}

}  // namespace corvandel
