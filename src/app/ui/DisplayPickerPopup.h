#pragma once
// The display picker's popover: a small top-level window at the Screen button with one tile per
// display, each with a picture of that display taken as the picker opens (one display after the
// other, off the main thread; a failed picture leaves the placeholder). A click on a tile starts a take on that
// display; a click outside closes the picker and returns the model to ready.
//
// Threads: main thread only.

#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/CaptureTypes.h"

class QQuickItem;
class QQuickView;

namespace corvandel {

class AppModel;
class DisplayThumbnails;
class ThumbnailImages;

class DisplayPickerPopup : public QObject {
    Q_OBJECT
    // Display id (as text) → a version text, for each display whose picture has arrived.
    Q_PROPERTY(QVariantMap thumbnails READ thumbnails NOTIFY thumbnailsChanged)

public:
    DisplayPickerPopup();
    ~DisplayPickerPopup() override;

    // Shows the picker for `model`'s displays next to `anchor`, with no pictures yet, and starts
    // taking them.
    void open(AppModel* model, QQuickItem* anchor);
    void close();
    bool isOpen() const;
    QQuickView* window() const { return view_.get(); }

    QVariantMap thumbnails() const { return versions_; }
    Q_INVOKABLE void pick(quint32 displayId);

signals:
    void thumbnailsChanged();

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void place(QQuickItem* anchor);
    void dismissed();

    std::unique_ptr<QQuickView> view_;
    std::unique_ptr<DisplayThumbnails> pictures_;
    ThumbnailImages* images_ = nullptr;  // owned by the view's engine
    QPointer<AppModel> model_;
    std::vector<Display> displays_;
    QVariantMap versions_;
    int generation_ = 0;
    bool closing_ = false;
};

}  // namespace corvandel
