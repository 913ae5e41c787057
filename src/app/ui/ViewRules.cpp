/*
 * Lets QML call the toolbar's rules: the methods convert Qt values to standard ones, call the
 * function of the same name in the toolbar namespace and convert the result back. phaseName
 * instead reads the model's enum. The object keeps no state of its own, so the single instance
 * made by registerForQml can answer all views.
 */
#include "app/ui/ViewRules.h"

#include <QGuiApplication>
#include <QMetaEnum>
#include <QQmlEngine>

#include "app/AppModel.h"
#include "app/ui/ToolbarRules.h"

namespace corvandel {

namespace {

QString text(const std::string& value)
{
    return QString::fromStdString(value);
}

SizeChoice sizeOf(const QString& raw)
{
    // An unknown size name falls back to fhd, so its label reads "1080p" instead of failing.
    return sizeChoiceFromRaw(raw.toStdString()).value_or(SizeChoice::fhd);
}

}  // namespace

void ViewRules::registerForQml()
{
    static ViewRules* rules = nullptr;
    if (rules)
        return;
    // The application object must exist by now, as it becomes the parent.
    rules = new ViewRules(qGuiApp);
    // One object serves every engine (the panel's, the picker's, offscreen renders); the
    // engines must not delete it.
    qmlRegisterSingletonType<ViewRules>("Corvandel.Rules", 1, 0, "Rules", [](QQmlEngine*, QJSEngine*) -> QObject* {
        QJSEngine::setObjectOwnership(rules, QJSEngine::CppOwnership);
        return rules;
    });
}

QString ViewRules::phaseName(int phaseKind) const
{
    const QMetaEnum kinds = QMetaEnum::fromType<AppModel::PhaseKind>();
    // valueToKey gives null for a number outside the enum; the phase then reads as "ready".
    const char* key = kinds.valueToKey(phaseKind);
    return key ? QString::fromLatin1(key) : QStringLiteral("ready");
}

QString ViewRules::clock(double seconds) const
{
    return text(toolbar::clock(seconds));
}

int ViewRules::meterLitBars(double level) const
{
    return toolbar::meterLitBars(static_cast<float>(level));
}

double ViewRules::countdownArcFraction(int count) const
{
    return toolbar::countdownArcFraction(count);
}

QString ViewRules::shortSizeName(const QString& sizeRaw) const
{
    return text(toolbar::shortSizeName(sizeOf(sizeRaw)));
}

QString ViewRules::optionsLabel(const QString& sizeRaw, int fps) const
{
    return text(toolbar::optionsLabel(sizeOf(sizeRaw), fps));
}

QString ViewRules::recordHelp(const QString& modeRaw) const
{
    return text(toolbar::recordHelp(modeRaw.toStdString()));
}

QString ViewRules::displaySizeText(double pointWidth, double pointHeight) const
{
    return text(toolbar::displaySizeText(pointWidth, pointHeight));
}

QVariantMap ViewRules::uploadBadge(
    double pendingJobs, double memoryBytes, double diskBytes, bool online, double bytesPerSecond, double segments) const
{
    UploadStatus status;
    // The counters arrive as doubles, which hold whole numbers exactly up to 2^53; the casts drop
    // any fraction.
    status.pendingJobs = static_cast<std::int64_t>(pendingJobs);
    status.memoryBytes = static_cast<std::int64_t>(memoryBytes);
    status.diskBytes = static_cast<std::int64_t>(diskBytes);
    status.online = online;
    status.bytesPerSecond = bytesPerSecond;
    const toolbar::Badge badge = toolbar::uploadBadge(status, static_cast<long long>(segments));
    // These words are the contract with the views, separate from the enumerators' names: renaming
    // an enumerator must not change them.
    const char* state = badge.state == toolbar::BadgeState::live ? "live"
        : badge.state == toolbar::BadgeState::catchingUp         ? "catchingUp"
                                                                 : "offline";
    return {{"state", QString::fromLatin1(state)}, {"symbol", text(badge.symbol)}, {"title", text(badge.title)},
        {"behind", badge.behind}, {"detail", text(badge.detail)}};
}

}  // namespace corvandel
