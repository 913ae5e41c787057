/*
 * Shows the real toolbar on the test desktop, backed by a model that keeps its files in the
 * object's own folder and has keychain, upload queue and start-up refresh switched off, and
 * measures its items and their brightness in pictures.
 */
#include "RealToolbar.h"

#include <QQuickItem>
#include <QQuickWindow>

#include "PickerDesktop.h"
#include "QuickItems.h"

namespace corvandel::testing {

RealToolbar::RealToolbar(PickerDesktop& desktop)
{
    AppModel::Dependencies dependencies;
    dependencies.settingsFile = folder_.file("defaults.json");
    dependencies.spool = folder_.file("spool");
    dependencies.keychain = false;
    dependencies.startQueue = false;
    dependencies.refreshAtStart = false;
    model_ = std::make_unique<AppModel>(std::move(dependencies));
    model_->setDesktop(this);
    toolbar_ = std::make_unique<ToolbarController>(model_.get(), AnchorStorage{});
    toolbar_->show();
    desktop.waitFor([this] { return toolbar_->panel()->isExposed(); });
    desktop.settle(std::chrono::milliseconds(400));
}

RealToolbar::~RealToolbar()
{
    // The toolbar holds a pointer to the model, so it goes first; the model then lets go of this
    // object before it is destroyed itself.
    toolbar_.reset();
    model_->setDesktop(nullptr);
    model_.reset();
}

QRect RealToolbar::itemRect(const std::string& objectName) const
{
    QQuickItem* item = findVisibleItem(toolbar_->panel()->contentItem(), QString::fromStdString(objectName));
    if (!item)
        return {};
    const QPointF topLeft = item->mapToGlobal(QPointF(0, 0));
    return QRectF(topLeft, QSizeF(item->width(), item->height())).toRect();
}

Brightness brightnessOf(const QImage& image, const QRect& rect)
{
    Brightness result;
    double sum = 0;
    int count = 0;
    // right() and bottom() of a QRect are the last pixels inside, hence <=. An empty rectangle, as
    // itemRect() gives for an item it cannot find, counts no pixel and leaves the mean at 0.
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const int grey = qGray(image.pixel(x, y));
            sum += grey;
            result.brightest = std::max(result.brightest, grey);
            ++count;
        }
    }
    result.mean = count ? sum / count : 0;
    return result;
}

}  // namespace corvandel::testing
