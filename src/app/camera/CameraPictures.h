#pragma once
// Turns camera frames into the bubble's picture off the main thread: the frame's centred square
// (aspect fill into the circle), scaled to the bubble's pixels, mirrored, cut round and ringed with
// the border. The main thread then only copies a finished picture to the window. Frames come faster
// than they can be shown at times: only the newest waiting one is converted, and only the newest
// converted one is shown.
//
// Threads: submit() from any thread; everything else on the main thread, where `shown` is called.
// The worker ("corvandel.camera-pictures") reads the waiting frame and `side` under `mutex_`; the
// destructor joins it, and nothing is shown afterwards.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QImage>
#include <QObject>
#include <QVideoFrame>

namespace corvandel {

class SerialQueue;

class CameraPictures : public QObject {
public:
    // The picture of a frame of stream `stream` (the number submit() was given).
    using Shown = std::function<void(int stream, const QImage& picture)>;

    explicit CameraPictures(Shown shown, QObject* parent = nullptr);
    ~CameraPictures() override;

    // The picture's side in device pixels.
    void setSide(int pixels);
    void submit(int stream, const QVideoFrame& frame);

    // The picture of `frame` at `side` × `side` pixels, transparent outside the circle; null when
    // the frame cannot be read here (a pixel format without a fast path, or one that lives on the
    // graphics card).
    static QImage bubblePicture(const QVideoFrame& frame, int side);
    // The same from a whole picture (what QVideoFrame::toImage gives for other formats).
    static QImage bubblePicture(const QImage& image, int side);

private:
    struct Waiting {
        int stream = 0;
        QVideoFrame frame;
    };
    struct Converted {
        int stream = 0;
        QImage picture;
        QVideoFrame unconverted;  // left to the main thread's toImage()
    };

    void convertWaiting();
    void deliver();

    Shown shown_;
    std::mutex mutex_;
    int side_ = 0;                     // guarded by mutex_
    std::optional<Waiting> waiting_;   // guarded by mutex_
    bool converting_ = false;          // guarded by mutex_: a worker task is on its way
    std::optional<Converted> newest_;  // guarded by mutex_
    bool deliveryPosted_ = false;      // guarded by mutex_
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace corvandel
