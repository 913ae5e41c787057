/*
 * Draws the overlay of one screen and turns mouse input into changes of the shared AreaPicker. A
 * view converts positions to the screen's points, has pressAt() and dragTo() work out the
 * rectangle and stores it in the picker, whose changed() makes the views repaint and place their
 * controls again. The picker keeps global points, and a view shows the selection only while the
 * picker's screen name is its own. AreaControls is the toolbar inside a view; painting and clicks
 * use the same item frames, laid out in points.
 */
#include "app/pickers/AreaPickerView.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include "app/pickers/AreaPicker.h"
#include "app/pickers/PickerFonts.h"

namespace corvandel {
namespace {

// The toolbar's palette: `record` fills the record button, `dim` the secondary text.
const QColor recordColour = QColor::fromRgbF(1.0f, 0.27f, 0.23f, 1.0f);
const QColor dimColour = QColor::fromRgbF(1, 1, 1, 0.62f);
const QColor glassFill = QColor::fromRgbF(0.10f, 0.10f, 0.11f, 0.84f);
const QColor glassBorder = QColor::fromRgbF(1, 1, 1, 0.14f);

constexpr double stripPadding = 5;
constexpr double stripSpacing = 3;
constexpr double itemHeight = 28;
constexpr double symbolGap = 4;

QRectF toQt(const PointRect& r)
{
    return {r.x, r.y, r.width, r.height};
}

QFont aspectFont()
{
    return interFont(12, QFont::Normal);
}

QFont recordFont()
{
    return interFont(12, QFont::DemiBold);
}

}  // namespace

AreaControls::AreaControls(AreaPicker* picker, QWidget* parent)
    : QWidget(parent)
    , picker_(picker)
{
    setCursor(Qt::ArrowCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    layOut();
}

QSizeF AreaControls::fittingSize() const
{
    return size_;
}

void AreaControls::setUnitsPerPoint(double units)
{
    // Only the drawing scale changes; the item frames stay in points and need no new layout.
    unitsPerPoint_ = units;
    update();
}

// Runs in the constructor, before a press can be recorded: pressed_ points into items_ and must
// not outlive a rebuild of it.
void AreaControls::layOut()
{
    const QFontMetricsF aspectMetrics(aspectFont());
    const QFontMetricsF recordMetrics(recordFont());
    const QFontMetricsF symbolMetrics(symbolFont(14));
    items_.clear();
    double x = stripPadding;
    // Appends an item at the running x, with a gap before all but the first. If the first is 40
    // wide it spans 5 to 45, and the second starts at 48.
    auto add = [&](Item::Kind kind, double width, Aspect aspect = Aspect::free) {
        if (!items_.empty())
            x += stripSpacing;
        items_.push_back({kind, aspect, QRectF(x, stripPadding, width, itemHeight)});
        x += width;
    };
    for (Aspect aspect : allAspects)
        add(Item::Kind::aspect, aspectMetrics.horizontalAdvance(QString::fromUtf8(rawValue(aspect).data())) + 20,
            aspect);
    add(Item::Kind::separator, 1 + 6);
    add(Item::Kind::cancel, aspectMetrics.horizontalAdvance(QStringLiteral("Cancel")) + 16);
    // The 20 are the 10 pt on either side that paintEvent() takes off again; symbol, gap and title
    // fill the rest.
    add(Item::Kind::record,
        symbolMetrics.horizontalAdvance(checkmarkSymbol) + symbolGap +
            recordMetrics.horizontalAdvance(QStringLiteral("Record area")) + 20);
    // x is now the right edge of the last item. The height comes to 28 + 2 × 5 = 38 pt.
    size_ = QSizeF(std::ceil(x + stripPadding), itemHeight + 2 * stripPadding);
}

// Answers in widget units, while itemAt() takes points. The separator never matches, and an
// unknown title gives an empty rectangle.
QRectF AreaControls::frameOf(const QString& title) const
{
    for (const Item& item : items_) {
        const bool match =
            (item.kind == Item::Kind::aspect && QString::fromUtf8(rawValue(item.aspect).data()) == title) ||
            (item.kind == Item::Kind::cancel && title == QStringLiteral("Cancel")) ||
            (item.kind == Item::Kind::record && title == QStringLiteral("Record area"));
        if (match)
            return QRectF(item.frame.topLeft() * unitsPerPoint_, item.frame.size() * unitsPerPoint_);
    }
    return {};
}

const AreaControls::Item* AreaControls::itemAt(QPointF points) const
{
    for (const Item& item : items_)
        if (item.kind != Item::Kind::separator && item.frame.contains(points))
            return &item;
    return nullptr;
}

void AreaControls::paintEvent(QPaintEvent*)
{
    if (!picker_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(unitsPerPoint_, unitsPerPoint_);
    const QRectF strip(QPointF(0, 0), size_);
    painter.setPen(Qt::NoPen);
    painter.setBrush(glassFill);
    painter.drawRoundedRect(strip, 11, 11);
    // The border lies wholly inside the glass.
    painter.setPen(QPen(glassBorder, 0.5));
    painter.setBrush(Qt::NoBrush);
    // Half of the 0.5 pt pen falls on either side of its path, hence the inset of 0.25 and a
    // radius smaller by as much.
    painter.drawRoundedRect(strip.adjusted(0.25, 0.25, -0.25, -0.25), 10.75, 10.75);

    for (const Item& item : items_) {
        switch (item.kind) {
        case Item::Kind::aspect:
            if (item.aspect == picker_->aspect()) {
                painter.setPen(Qt::NoPen);
                painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.16f));
                painter.drawRoundedRect(item.frame, 7, 7);
            }
            painter.setFont(aspectFont());
            painter.setPen(Qt::white);
            painter.drawText(item.frame, Qt::AlignCenter, QString::fromUtf8(rawValue(item.aspect).data()));
            break;
        case Item::Kind::separator:
            // 1 pt wide in a slot of 7, which leaves 3 pt free on each side.
            painter.fillRect(QRectF(item.frame.center().x() - 0.5, item.frame.center().y() - 10, 1, 20),
                QColor::fromRgbF(1, 1, 1, 0.14f));
            break;
        case Item::Kind::cancel:
            painter.setFont(aspectFont());
            painter.setPen(dimColour);
            painter.drawText(item.frame, Qt::AlignCenter, QStringLiteral("Cancel"));
            break;
        case Item::Kind::record: {
            painter.setPen(Qt::NoPen);
            painter.setBrush(recordColour);
            painter.drawRoundedRect(item.frame, 7, 7);
            const QFontMetricsF symbolMetrics(symbolFont(14));
            const double symbolWidth = symbolMetrics.horizontalAdvance(checkmarkSymbol);
            const QRectF content = item.frame.adjusted(10, 0, -10, 0);
            painter.setPen(Qt::white);
            painter.setFont(symbolFont(14));
            painter.drawText(
                QRectF(content.x(), content.y(), symbolWidth, content.height()), Qt::AlignCenter, checkmarkSymbol);
            painter.setFont(recordFont());
            painter.drawText(content.adjusted(symbolWidth + symbolGap, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft,
                QStringLiteral("Record area"));
            break;
        }
        }
    }
}

// Accepts the press even between items, so a click on the strip does not start a drag in the view
// behind it.
void AreaControls::mousePressEvent(QMouseEvent* event)
{
    pressed_ = itemAt(event->position() / unitsPerPoint_);
}

void AreaControls::mouseReleaseEvent(QMouseEvent* event)
{
    const Item* item = itemAt(event->position() / unitsPerPoint_);
    const Item* pressed = pressed_;
    pressed_ = nullptr;
    // A click counts only when the button comes up over the item it went down on; sliding off
    // cancels it.
    if (!picker_ || !item || item != pressed)
        return;
    // finish() dismisses the panels, the one around this widget included, so no member is used
    // after these calls.
    switch (item->kind) {
    case Item::Kind::aspect:
        picker_->setAspect(item->aspect);
        break;
    case Item::Kind::cancel:
        picker_->finish(false);
        break;
    case Item::Kind::record:
        picker_->finish(true);
        break;
    case Item::Kind::separator:
        break;
    }
}

AreaPickerView::AreaPickerView(AreaPicker* picker, OverlayScreen screen)
    : picker_(picker)
    , screen_(std::move(screen))
    , controls_(new AreaControls(picker, this))
{
    setCursor(Qt::CrossCursor);
    setAttribute(Qt::WA_TranslucentBackground);
    controls_->hide();
    // The new selection is in place by the next turn of the event loop.
    connect(
        picker, &AreaPicker::changed, this,
        [this] {
            update();
            layoutControls();
        },
        Qt::QueuedConnection);
    // start() sets the earlier selection before it creates the views, so its changed() came too
    // early for the connection above.
    layoutControls();
}

// Device pixels are units times devicePixelRatioF(), and points are device pixels divided by the
// screen's scale. With a ratio of 1 and a scale of 2 a unit is 0.5 pt, so a press at x = 300 lies
// at 150 pt.
double AreaPickerView::pointsPerUnit() const
{
    return devicePixelRatioF() / screen_.scale;
}

PointXY AreaPickerView::toPoints(QPointF local) const
{
    return {local.x() * pointsPerUnit(), local.y() * pointsPerUnit()};
}

PointRect AreaPickerView::bounds() const
{
    const PointRect frame = screen_.frame();
    return {0, 0, frame.width, frame.height};
}

// Empty both without a selection and when another screen holds it; paintEvent() asks
// picker_->rect() to tell the two apart.
std::optional<PointRect> AreaPickerView::localRect() const
{
    if (!picker_ || !picker_->rect() || picker_->screenName() != screen_.name)
        return std::nullopt;
    const PointRect frame = screen_.frame();
    // From global to local: on a screen whose frame starts at x = 1920, a selection at x = 2000
    // lies at 80.
    return translated(*picker_->rect(), -frame.x, -frame.y);
}

void AreaPickerView::layoutControls()
{
    const auto local = localRect();
    if (!local) {
        controls_->hide();
        return;
    }
    const QSizeF size = controls_->fittingSize();
    const PointXY origin = controlStripOrigin(*local, size.width(), size.height(), bounds().height);
    const double units = 1 / pointsPerUnit();
    controls_->setUnitsPerPoint(units);
    // Points up to here, but a child's geometry is in its parent's units. toAlignedRect() rounds
    // outwards, so no edge of the strip is cut off.
    controls_->setGeometry(
        QRectF(origin.x * units, origin.y * units, size.width() * units, size.height() * units).toAlignedRect());
    controls_->show();
    controls_->raise();
}

void AreaPickerView::paintEvent(QPaintEvent*)
{
    if (!picker_)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(1 / pointsPerUnit(), 1 / pointsPerUnit());
    const PointRect all = bounds();
    const auto local = localRect();

    QPainterPath dimmed;
    // Under the odd-even rule the selection inside the outer rectangle is a hole and stays clear;
    // without it the whole screen is dimmed.
    dimmed.setFillRule(Qt::OddEvenFill);
    dimmed.addRect(toQt(all));
    if (local)
        dimmed.addRect(toQt(*local));
    painter.fillPath(dimmed, QColor::fromRgbF(0, 0, 0, 0.42f));

    if (!local) {
        // The hint appears while no screen has a selection; when another one holds it, this view
        // is only dimmed.
        if (!picker_->rect())
            drawLabel(painter, QStringLiteral("Drag to choose an area"),
                QStringLiteral("return records \u00b7 esc cancels"), {all.width / 2, all.height / 2});
        return;
    }
    const QRectF selection = toQt(*local);
    painter.setPen(QPen(Qt::white, 1.5));
    painter.setBrush(Qt::NoBrush);
    // The pen is centred on its path, so an inset of half its 1.5 pt keeps the outline inside the
    // selection.
    painter.drawRect(selection.adjusted(0.75, 0.75, -0.75, -0.75));

    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    for (const QPointF& corner :
        {selection.bottomLeft(), selection.bottomRight(), selection.topLeft(), selection.topRight()})
        painter.drawRoundedRect(QRectF(corner - QPointF(5, 5), QSizeF(10, 10)), 2, 2);

    const QFont font = figureFont(11, QFont::Medium);
    const QFontMetricsF metrics(font);
    const QString text = QString::fromStdString(pixelSizeText(*local, screen_.scale));
    const PointRect tag = sizeTagRect(*local, metrics.horizontalAdvance(text));
    painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.75f));
    painter.drawRoundedRect(toQt(tag), 4, 4);
    painter.setFont(font);
    painter.setPen(Qt::white);
    // The text's line ends 3 pt above the tag's bottom edge.
    painter.drawText(QPointF(tag.x + 6, maxY(tag) - 3 - metrics.descent()), text);
}

void AreaPickerView::mousePressEvent(QMouseEvent* event)
{
    if (!picker_ || event->button() != Qt::LeftButton)
        return;
    // The kind of drag is settled here, once; each later move hands this press to dragTo() with
    // the current position.
    press_ = pressAt(localRect(), toPoints(event->position()));
    if (press_->kind == AreaPress::Kind::draw && picker_->screenName() != screen_.name) {
        // Drawing moves the selection to this monitor; the others stop showing it.
        picker_->setScreenName(screen_.name);
        // setScreenName() sends no signal of its own, so without this one the views would not
        // notice the new name.
        emit picker_->changed();
    }
}

void AreaPickerView::mouseMoveEvent(QMouseEvent* event)
{
    if (!picker_ || !press_)
        return;
    const PointRect all = bounds();
    const PointRect local = dragTo(*press_, toPoints(event->position()), picker_->aspect(), all.width, all.height);
    const PointRect frame = screen_.frame();
    // Back to the picker's global points, the reverse of localRect(). The repaint follows from
    // changed(), which setRect() emits.
    picker_->setRect(integral(translated(local, frame.x, frame.y)));
}

void AreaPickerView::mouseReleaseEvent(QMouseEvent* event)
{
    // The picker already has the rectangle, so only the press is forgotten; the pick itself goes
    // on until a key or the controls end it.
    if (event->button() == Qt::LeftButton)
        press_.reset();
}

void AreaPickerView::resizeEvent(QResizeEvent*)
{
    layoutControls();
}

}  // namespace corvandel
