#include "app/ui/ToolbarController.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QQuickItem>
#include <QQuickView>
#include <QRegion>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <xcb/xcb.h>

#include "app/AppModel.h"
#include "app/model/SettingsStore.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarPanel.h"
#include "app/ui/ToolbarScene.h"

namespace corvandel {

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr),
        &std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// A client message to the root window, the way EWMH asks a window manager to change a mapped
// window's state or desktop.
void sendRootMessage(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window, xcb_atom_t type,
    std::uint32_t d0, std::uint32_t d1, std::uint32_t d2 = 0)
{
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = type;
    message.data.data32[0] = d0;
    message.data.data32[1] = d1;
    message.data.data32[2] = d2;
    message.data.data32[3] = 1;  // a normal application asks
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
}

toolbar::Rect rectOf(const QRect& rect)
{
    return {double(rect.x()), double(rect.y()), double(rect.width()), double(rect.height())};
}

}  // namespace

AnchorStorage AnchorStorage::inSettings(SettingsStore& store)
{
    return {[&store] { return store.text("toolbarAnchor"); },
        [&store](const std::string& text) { store.set("toolbarAnchor", text); }};
}

ToolbarController::ToolbarController(QObject* model, AnchorStorage storage, QObject* parent)
    : QObject(parent)
    , view_(std::make_unique<ToolbarPanel>())
    , storage_(std::move(storage))
{
    translucent_ = compositorActive();
    ToolbarScene::prepare(translucent_);

    QSurfaceFormat format = view_->format();
    format.setAlphaBufferSize(8);
    view_->setFormat(format);
    view_->setColor(Qt::transparent);
    // Only fit() sizes the window (growing upwards); the content follows the window.
    view_->setResizeMode(QQuickView::SizeRootObjectToView);
    view_->setInitialProperties({{"app", QVariant::fromValue(model)}});
    view_->setSource(ToolbarScene::rootUrl());
    root_ = view_->rootObject();
    if (root_) {
        // Content that changes size refits on the next turn, never inside a running fit.
        connect(root_, &QQuickItem::implicitWidthChanged, this, &ToolbarController::scheduleFit);
        connect(root_, &QQuickItem::implicitHeightChanged, this, &ToolbarController::scheduleFit);
    } else {
        for (const QQmlError& error : view_->errors())
            qWarning("toolbar view: %s", qPrintable(error.toString()));
    }
    view_->installEventFilter(this);
    connect(view_.get(), &ToolbarPanel::dragged, this, &ToolbarController::onDragged);
    connect(view_.get(), &ToolbarPanel::dropped, this, &ToolbarController::scheduleFit);
    if (!translucent_)
        connect(view_.get(), &QQuickWindow::frameSwapped, this, &ToolbarController::updateShape);
    // Every change of the model refits one turn later, after the views have taken it in; an
    // unchanged size sets no frame.
    if (auto* appModel = qobject_cast<AppModel*>(model))
        connect(appModel, &AppModel::changed, this, &ToolbarController::scheduleFit, Qt::QueuedConnection);
    connect(qGuiApp, &QGuiApplication::screenAdded, this, &ToolbarController::scheduleFit);
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, &ToolbarController::scheduleFit);

    if (storage_.read)
        if (const auto text = storage_.read())
            anchor_ = toolbar::parseAnchorText(*text);
    fit();
}

ToolbarController::~ToolbarController() = default;

QQuickWindow* ToolbarController::panel() const
{
    return view_.get();
}

void ToolbarController::show()
{
    fit();
    if (!view_->isVisible()) {
        setDesktopBeforeMapping();
        // The window manager takes state changes only for windows it manages: sent once the
        // window is on screen (the first expose).
        hintsPending_ = true;
    }
    view_->show();
    view_->raise();
}

void ToolbarController::hide()
{
    view_->hide();
}

bool ToolbarController::isVisible() const
{
    return view_->isVisible();
}

QScreen* ToolbarController::placementScreen() const
{
    if (QScreen* screen = view_->screen())
        return screen;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        return screen;
    const auto screens = QGuiApplication::screens();
    return screens.isEmpty() ? nullptr : screens.first();
}

QScreen* ToolbarController::screenAt(toolbar::Point point)
{
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect g = screen->geometry();
        if (point.x >= g.left() && point.x <= g.left() + g.width() && point.y >= g.top() &&
            point.y <= g.top() + g.height())
            return screen;
    }
    return nullptr;
}

toolbar::Point ToolbarController::effectiveAnchor() const
{
    // A stored anchor on no connected screen (a monitor unplugged) would put the toolbar out of
    // reach: the default serves for placing, and the stored text stays until the next drag.
    if (anchor_ && screenAt(*anchor_))
        return *anchor_;
    QScreen* screen = placementScreen();
    if (!screen)
        return {960, 1052};
    return toolbar::defaultAnchor(rectOf(screen->availableGeometry()));
}

void ToolbarController::scheduleFit()
{
    if (fitting_ || fitScheduled_)
        return;
    fitScheduled_ = true;
    QTimer::singleShot(0, this, [this] {
        fitScheduled_ = false;
        fit();
    });
}

void ToolbarController::fit()
{
    if (fitting_ || !root_)
        return;
    fitting_ = true;
    const double width = std::ceil(root_->implicitWidth());
    const double height = std::ceil(root_->implicitHeight());
    const toolbar::Point anchor = effectiveAnchor();
    auto frame = toolbar::fitFrame(anchor, width, height);
    // A stored anchor near a screen's edge would leave part of the glass off it, out of reach.
    // Not while the person drags: the toolbar follows the pointer, and is kept on once let go.
    if (QScreen* screen = screenAt(anchor); frame && screen && !view_->dragging())
        frame = toolbar::glassKeptWithin(*frame, rectOf(screen->availableGeometry()));
    if (frame) {
        const QRect target(int(frame->x), int(frame->y), int(frame->width), int(frame->height));
        if (view_->geometry() != target || !lastFrame_ || !(*lastFrame_ == *frame)) {
            lastFrame_ = *frame;
            noteOwnPosition(target.topLeft());
            view_->setGeometry(target);
            updateShape();
            emit placed();
        }
    }
    fitting_ = false;
}

void ToolbarController::noteOwnPosition(QPoint position)
{
    recentPositions_.push_back(position);
    while (recentPositions_.size() > 64)
        recentPositions_.pop_front();
}

void ToolbarController::onDragged(QPoint position)
{
    const QRect frame(position, view_->size());
    lastFrame_ = rectOf(frame);
    noteOwnPosition(position);
    rememberAnchor(toolbar::anchorOfFrame(lastFrame_.value()));
    emit placed();
}

void ToolbarController::rememberAnchor(toolbar::Point anchor)
{
    anchor_ = anchor;
    if (storage_.write)
        storage_.write(toolbar::anchorText(anchor));
}

bool ToolbarController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != view_.get())
        return false;
    switch (event->type()) {
    case QEvent::Expose:
        if (hintsPending_ && view_->isExposed()) {
            hintsPending_ = false;
            applyWindowManagerHints();
        }
        break;
    case QEvent::Move:
        // A move by someone else than fit() or a drag (the window manager) is remembered too.
        if (!fitting_ && view_->isVisible()) {
            const toolbar::Rect frame = rectOf(view_->geometry());
            const toolbar::Point moved = toolbar::anchorOfFrame(frame);
            const toolbar::Point current = effectiveAnchor();
            // X answers every frame fit() sets later, one by one; those keep the anchor (within
            // the rounding of the left edge) and are not the person's.
            const QPoint position = view_->position();
            const bool ours =
                std::find(recentPositions_.begin(), recentPositions_.end(), position) != recentPositions_.end();
            if (!ours && (std::abs(moved.x - current.x) > 1 || std::abs(moved.y - current.y) > 1))
                rememberAnchor(moved);
        }
        break;
    default:
        break;
    }
    return false;
}

void ToolbarController::setDesktopBeforeMapping()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t window = static_cast<xcb_window_t>(view_->winId());
    // 0xFFFFFFFF: on every desktop (EWMH), read by the window manager as it maps the window.
    const std::uint32_t everyDesktop = 0xFFFFFFFF;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, internAtom(connection, "_NET_WM_DESKTOP"),
        XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
    xcb_flush(connection);
}

void ToolbarController::applyWindowManagerHints()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection())
        return;
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t window = static_cast<xcb_window_t>(view_->winId());
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (!screen)
        return;
    const xcb_atom_t state = internAtom(connection, "_NET_WM_STATE");
    const xcb_atom_t sticky = internAtom(connection, "_NET_WM_STATE_STICKY");
    const xcb_atom_t skipTaskbar = internAtom(connection, "_NET_WM_STATE_SKIP_TASKBAR");
    const xcb_atom_t skipPager = internAtom(connection, "_NET_WM_STATE_SKIP_PAGER");
    const xcb_atom_t above = internAtom(connection, "_NET_WM_STATE_ABOVE");
    const xcb_atom_t desktop = internAtom(connection, "_NET_WM_DESKTOP");
    constexpr std::uint32_t add = 1;
    sendRootMessage(connection, screen->root, window, state, add, sticky);
    sendRootMessage(connection, screen->root, window, state, add, skipTaskbar, skipPager);
    sendRootMessage(connection, screen->root, window, state, add, above);
    sendRootMessage(connection, screen->root, window, desktop, 0xFFFFFFFF, 0);
    xcb_flush(connection);
}

void ToolbarController::updateShape()
{
    // With a compositor the transparent margin blends away. Without one it would show as a dark
    // frame, so the window is cut to the glass shapes it shows.
    if (translucent_ || !root_)
        return;
    QRegion region;
    std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!item->isVisible())
            return;
        const QVariant radius = item->property("glassRadius");
        if (radius.isValid() && item->width() > 0 && item->height() > 0) {
            const QRectF rect = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QPainterPath path;
            path.addRoundedRect(rect, radius.toDouble(), radius.toDouble());
            region += QRegion(path.toFillPolygon().toPolygon());
        }
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(root_);
    if (!region.isEmpty() && region != view_->mask())
        view_->setMask(region);
}

}  // namespace corvandel
