/*
 * Connects the cards' QML to the C++ side. The text methods read the model's maps into plain
 * structs, hand them to the functions in the cards namespace and pack the results into strings,
 * maps and lists. Other methods act: updateAnswer drives the updater, and takeKeyboard and
 * releaseKeyboard switch whether a window accepts focus. TakeThumbnail paints the model's current
 * picture and repaints when the take changes.
 */
#include "app/ui/cards/CardRules.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QQuickWindow>

#include "app/AppModel.h"
#include "app/Updater.h"
#include "app/ui/cards/CardTexts.h"

namespace corvandel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

// Any kind other than "uploads" counts as a prompt about a recording. A missing key reads as an
// empty or zero value, so an incomplete map does not fail.
cards::QuitPromptText promptOf(const QVariantMap& prompt)
{
    return {prompt.value("kind").toString() == "uploads", prompt.value("jobs").toLongLong(),
        prompt.value("bytes").toLongLong()};
}

// Rebuilds the offer from its map form. The names compared here must match those the model writes,
// because an unknown kind ends as "checking" without any notice.
UpdateOffer offerOf(const QVariantMap& offer)
{
    const QString kind = offer.value("kind").toString();
    const std::string words = offer.value("text").toString().toStdString();
    if (kind == "found") {
        const std::string page = offer.value("information").toString().toStdString();
        return offer.value("installAnew").toBool() ? UpdateOffer::foundToInstallAnew(words, page)
                                                   : UpdateOffer::found(words, page);
    }
    if (kind == "downloading") {
        // An absent or null fraction must stay distinct from 0: without one, updateDetail leaves
        // out the percentage and updateLook draws its default bar.
        const QVariant fraction = offer.value("fraction");
        return UpdateOffer::downloading(
            fraction.isValid() && !fraction.isNull() ? std::optional<double>(fraction.toDouble()) : std::nullopt);
    }
    if (kind == "failed")
        return UpdateOffer::failed(words);
    if (kind == "installing")
        return UpdateOffer::installing();
    if (kind == "upToDate")
        return UpdateOffer::upToDate();
    return UpdateOffer::checking();
}

QVariantList pillList(const std::vector<cards::Pill>& pills)
{
    QVariantList list;
    for (const cards::Pill& pill : pills)
        list.append(QVariantMap{{"text", text(pill.text)}, {"primary", pill.primary}});
    return list;
}

}  // namespace

void CardRules::registerForQml()
{
    static CardRules* rules = nullptr;
    if (rules)
        return;
    rules = new CardRules(qGuiApp);
    qmlRegisterSingletonType<CardRules>("Corvandel.Cards", 1, 0, "Cards", [](QQmlEngine*, QJSEngine*) -> QObject* {
        // The engines share this object. Without C++ ownership the first engine to go would delete
        // it, and the static pointer would dangle for the others.
        QJSEngine::setObjectOwnership(rules, QJSEngine::CppOwnership);
        return rules;
    });
    qmlRegisterType<TakeThumbnail>("Corvandel.Cards", 1, 0, "TakeThumbnail");
}

QString CardRules::shortClock(double seconds) const
{
    return text(cards::shortClock(seconds));
}

QString CardRules::quitTitle(const QVariantMap& prompt, bool paused) const
{
    return text(cards::quitTitle(promptOf(prompt), paused));
}

QString CardRules::quitDetail(const QVariantMap& prompt, double elapsed) const
{
    return text(cards::quitDetail(promptOf(prompt), elapsed));
}

QVariantList CardRules::quitPills(const QVariantMap& prompt, bool paused) const
{
    return pillList(cards::quitPills(promptOf(prompt), paused));
}

QString CardRules::updateTitle(const QVariantMap& offer) const
{
    return text(cards::updateTitle(offerOf(offer)));
}

QString CardRules::updateDetail(const QVariantMap& offer) const
{
    // The version passed is that of the running program; it appears in the text only when the
    // offer is up to date.
    return text(cards::updateDetail(offerOf(offer), Updater::version()));
}

QVariantMap CardRules::updateLook(const QVariantMap& offer) const
{
    const cards::UpdateLook look = cards::updateLook(offerOf(offer));
    return {{"symbol", text(look.symbol)}, {"colour", text(look.colour)}, {"bar", look.bar},
        {"barFraction", look.barFraction}, {"closeCross", look.closeCross}, {"pills", pillList(look.pills)}};
}

void CardRules::updateAnswer(QObject* app, const QString& answer) const
{
    // qobject_cast gives null both for a null object and for one that is not an AppModel, so
    // either ends at the check below.
    auto* model = qobject_cast<AppModel*>(app);
    Updater* updater = model ? model->updater() : nullptr;
    if (!updater)
        return;
    // Answers are recognised by the very words cards::updateLook puts on its pills. Change a label
    // there and it must change here too, or the press falls through to the last branch and merely
    // dismisses the offer.
    if (answer == "Skip this version")
        updater->skip();
    else if (answer == "Install & relaunch")
        updater->install();
    else if (answer == "Open the page")
        updater->openInformation();
    else if (answer == "Try again") {
        updater->dismiss();
        // The dismissal may have ended the driver's part; look it up again.
        updater = model->updater();
        if (updater && updater->frameworkUpdater() && updater->frameworkUpdater()->canCheckForUpdates())
            updater->frameworkUpdater()->checkForUpdates();
    } else
        updater->dismiss();  // "Not now" and the close cross
}

void CardRules::takeKeyboard(QQuickItem* item) const
{
    QQuickWindow* window = item ? item->window() : nullptr;
    if (!window)
        return;
    // The flag has to go before the activation request, since a window that carries it does not
    // accept focus.
    if (window->flags().testFlag(Qt::WindowDoesNotAcceptFocus))
        window->setFlag(Qt::WindowDoesNotAcceptFocus, false);
    window->requestActivate();
    item->forceActiveFocus(Qt::MouseFocusReason);
}

void CardRules::releaseKeyboard(QQuickItem* item) const
{
    QQuickWindow* window = item ? item->window() : nullptr;
    // Only the window named "toolbarPanel" goes back to refusing focus. A card shown in any other
    // window keeps its focus and its flags, though takeKeyboard works on whichever window holds
    // the item.
    if (!window || window->objectName() != QStringLiteral("toolbarPanel"))
        return;
    item->setFocus(false);
    window->setFlag(Qt::WindowDoesNotAcceptFocus, true);
}

QVariantMap CardRules::doneUploadLine(const QVariantMap& take) const
{
    UploadLoss lost;
    lost.segments = take.value("lostSegments").toLongLong();
    lost.wholeRecording = take.value("lostWhole").toBool();
    // The reason travels through the map as a plain number, so it must follow the enum's values; a
    // missing key reads as 0.
    lost.reason = static_cast<UploadLoss::Reason>(take.value("lostReason").toInt());
    const cards::UploadLine line =
        cards::doneUploadLine(take.value("segments").toLongLong(), take.value("pending").toLongLong(), lost);
    return {{"symbol", text(line.symbol)}, {"text", text(line.text)}, {"warn", line.warn}};
}

QVariantMap CardRules::cutOffTexts(const QVariantMap& cutOff) const
{
    CutOffRecording recording;
    recording.title = cutOff.value("title").toString().toStdString();
    recording.segmentCount = cutOff.value("segments").toLongLong();
    recording.lostSegments = cutOff.value("lostSegments").toLongLong();
    recording.initLost = cutOff.value("initLost").toBool();
    return {{"title", text(cards::cutOffTitle(recording))}, {"text", text(cards::cutOffLine(recording))}};
}

TakeThumbnail::TakeThumbnail(QQuickItem* parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

QObject* TakeThumbnail::app() const
{
    return app_.data();
}

void TakeThumbnail::setApp(QObject* app)
{
    // Cuts the old model's connection first, otherwise its changes would go on repainting this
    // item. `app_` is a QPointer and turns null by itself when the model is destroyed.
    if (app_)
        disconnect(app_, nullptr, this, nullptr);
    // An object of another type becomes null here, and paint then draws the plain fill.
    app_ = qobject_cast<AppModel*>(app);
    if (app_)
        connect(app_, &AppModel::takeChanged, this, [this] { update(); });
    emit appChanged();
    update();
}

void TakeThumbnail::paint(QPainter* painter)
{
    const QRectF frame = boundingRect();
    QPainterPath clip;
    clip.addRoundedRect(frame, radius_, radius_);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    // Points into the model's take without copying the image, so it is used within this call only.
    // Each link is checked: the model, its take and a picture that is not null.
    const QImage* picture =
        app_ && app_->take() && !app_->take()->thumbnail.isNull() ? &app_->take()->thumbnail : nullptr;
    if (!picture) {
        painter->fillPath(clip, QColor::fromRgbF(1, 1, 1, 0.08f));
        return;
    }
    // Fill the frame, keeping the picture's shape; the overflow is cropped evenly.
    const QSizeF size = QSizeF(picture->size()).scaled(frame.size(), Qt::KeepAspectRatioByExpanding);
    // A 1600×900 picture in a 100×100 frame grows to about 178×100; centred, it overhangs by about
    // 39 on the left and right, which the clip cuts off.
    const QRectF target(
        frame.center().x() - size.width() / 2, frame.center().y() - size.height() / 2, size.width(), size.height());
    painter->drawImage(target, *picture);
}

}  // namespace corvandel
