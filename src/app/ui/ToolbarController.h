#pragma once
// The toolbar's window: a frameless panel above other windows, on every desktop, left out of task
// bars and never focused by a click, exactly as large as its content and placed so that the middle
// of its bottom edge stays on one point, the anchor. The person drags it by its background; the
// anchor is then kept in the user defaults under "toolbarAnchor" as "{x, y}" (global coordinates,
// origin top left) and used again after a restart.
//
// Threads: main thread only.

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/ToolbarRules.h"

class QQuickItem;
class QQuickWindow;
class QScreen;

namespace corvandel {

class ToolbarPanel;

class SettingsStore;

// Where the anchor's text lives: the user defaults' "toolbarAnchor".
struct AnchorStorage {
    std::function<std::optional<std::string>()> read;
    std::function<void(const std::string&)> write;

    // "toolbarAnchor" in `store`, which must outlive the controller.
    static AnchorStorage inSettings(SettingsStore& store);
};

class ToolbarController : public QObject {
    Q_OBJECT

public:
    // `model` is the application model the toolbar's views show and call.
    ToolbarController(QObject* model, AnchorStorage storage, QObject* parent = nullptr);
    ~ToolbarController() override;

    // Fits the panel and brings it to the front without taking the keyboard.
    void show();
    void hide();
    bool isVisible() const;

    QQuickWindow* panel() const;
    // The anchor the panel is placed about now: the remembered one, else the default.
    toolbar::Point effectiveAnchor() const;
    // The remembered anchor, when one was stored and parses (it may lie on no screen).
    std::optional<toolbar::Point> anchor() const { return anchor_; }

    // Places and sizes the panel now; the panel refits itself after every content change.
    void fit();

signals:
    // After every frame that fit() or a drag sets.
    void placed();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scheduleFit();
    void noteOwnPosition(QPoint position);
    void onDragged(QPoint position);
    void rememberAnchor(toolbar::Point anchor);
    void setDesktopBeforeMapping();
    void applyWindowManagerHints();
    void updateShape();
    QScreen* placementScreen() const;
    // The screen whose area holds the point, edges included; null when none does.
    static QScreen* screenAt(toolbar::Point point);

    std::unique_ptr<ToolbarPanel> view_;
    QPointer<QQuickItem> root_;
    AnchorStorage storage_;
    std::optional<toolbar::Point> anchor_;
    std::optional<toolbar::Rect> lastFrame_;
    // Positions that fit() and drags set lately: X reports each of them back later as a move.
    std::deque<QPoint> recentPositions_;
    bool fitting_ = false;
    bool fitScheduled_ = false;
    bool translucent_ = false;
    bool hintsPending_ = false;
};

}  // namespace corvandel
