#pragma once
// The display picker's pictures. Each display is grabbed whole, so the grabs and their scaling run
// on a thread of their own with an X connection of their own: on the main thread they would stall
// the interface while the picker opens. One display after the other, in the given order; a failed
// grab leaves that display without a picture and the next one follows.
//
// Threads: start(), cancel() and the destructor on the main thread; `arrived` is called there too.
// The worker reads nothing of this object but `generation_` (atomic) and posts back to it; the
// destructor joins the worker before the object goes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QImage>
#include <QObject>

#include "platform/CaptureTypes.h"

namespace corvandel {

class SerialQueue;

class DisplayThumbnails : public QObject {
public:
    // A display's picture, ready to show in its tile.
    using Arrived = std::function<void(std::uint32_t displayId, const QImage& tile)>;

    explicit DisplayThumbnails(QObject* parent = nullptr);
    ~DisplayThumbnails() override;

    // Takes the pictures of `displays`; a batch still running is cancelled first.
    void start(std::vector<Display> displays, Arrived arrived);
    // Pictures still coming are dropped.
    void cancel();

    // The tile's picture: `picture` fitted into the 160 × 100 box (aspect kept, centred) at two
    // pixels a unit, cut to the box's rounded corners (radius 6); transparent around it. Cut here
    // because a view's clip is a rectangle, whatever the item's radius.
    static QImage roundedTile(const QImage& picture);
    static constexpr int tileWidth = 320;
    static constexpr int tileHeight = 200;

private:
    std::unique_ptr<SerialQueue> queue_;
    std::atomic<int> generation_{0};
    Arrived arrived_;
};

}  // namespace corvandel
