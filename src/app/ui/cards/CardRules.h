#pragma once
// The cards' rules and answers as the views call them: QML singleton `Cards` of "Corvandel.Cards",
// and the type `TakeThumbnail` (the done card's picture of the last frame). The update answers go
// to the model's update driver and do nothing when there is none. Main thread only.

#include <QObject>
#include <QPointer>
#include <QQuickPaintedItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <cstdint>

namespace corvandel {

class AppModel;

class CardRules : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    // Idempotent; registers "Corvandel.Cards" for every engine of the process.
    static void registerForQml();

    Q_INVOKABLE QString shortClock(double seconds) const;

    // `prompt` as the model's quitPrompt map.
    Q_INVOKABLE QString quitTitle(const QVariantMap& prompt, bool paused) const;
    Q_INVOKABLE QString quitDetail(const QVariantMap& prompt, double elapsed) const;
    // [{text, primary}]
    Q_INVOKABLE QVariantList quitPills(const QVariantMap& prompt, bool paused) const;

    // `offer` as the model's update map.
    Q_INVOKABLE QString updateTitle(const QVariantMap& offer) const;
    Q_INVOKABLE QString updateDetail(const QVariantMap& offer) const;
    // {symbol, colour, bar, barFraction, closeCross, pills: [{text, primary}]}
    Q_INVOKABLE QVariantMap updateLook(const QVariantMap& offer) const;
    // The update card's answers, by pill text or "close".
    Q_INVOKABLE void updateAnswer(QObject* app, const QString& answer) const;

    // {symbol, text, warn} of the model's take map.
    Q_INVOKABLE QVariantMap doneUploadLine(const QVariantMap& take) const;
    // {title, text} of the model's cutOff map.
    Q_INVOKABLE QVariantMap cutOffTexts(const QVariantMap& cutOff) const;

    // The toolbar never takes the keyboard, except while the person types into a card's field:
    // `item`'s window then accepts focus and is activated, until the field lets it go again.
    Q_INVOKABLE void takeKeyboard(QQuickItem* item) const;
    Q_INVOKABLE void releaseKeyboard(QQuickItem* item) const;
};

// `take.thumbnail` of `app`, scaled to fill the item with its overflow cropped, on a rounded clip;
// a faint white fill without one.
class TakeThumbnail : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QObject* app READ app WRITE setApp NOTIFY appChanged)
    Q_PROPERTY(double radius MEMBER radius_ NOTIFY appChanged)

public:
    explicit TakeThumbnail(QQuickItem* parent = nullptr);
    QObject* app() const;
    void setApp(QObject* app);
    void paint(QPainter* painter) override;

signals:
    void appChanged();

private:
    QPointer<AppModel> app_;
    double radius_ = 7;
};

}  // namespace corvandel
