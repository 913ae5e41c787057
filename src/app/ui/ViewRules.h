#pragma once
// The rules of ToolbarRules.h as the views call them: QML singleton `Rules` of "Corvandel.Rules".
// Main thread only.

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace corvandel {

class ViewRules : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    static void registerForQml();

    // The model's phase kind by name: "countdown", "ready", "choosingDisplay", "recording",
    // "finishing" or "done".
    Q_INVOKABLE QString phaseName(int phaseKind) const;
    Q_INVOKABLE QString clock(double seconds) const;
    Q_INVOKABLE int meterLitBars(double level) const;
    Q_INVOKABLE double countdownArcFraction(int count) const;
    // `sizeRaw`: "native", "fhd" …
    Q_INVOKABLE QString shortSizeName(const QString& sizeRaw) const;
    Q_INVOKABLE QString optionsLabel(const QString& sizeRaw, int fps) const;
    // `modeRaw`: "screen", "window" or "area".
    Q_INVOKABLE QString recordHelp(const QString& modeRaw) const;
    Q_INVOKABLE QString displaySizeText(double pointWidth, double pointHeight) const;
    // The upload badge for the queue's counters and the take's segment count: a map with
    // "state" ("live", "catchingUp", "offline"), "symbol", "title", "behind" and "detail".
    Q_INVOKABLE QVariantMap uploadBadge(double pendingJobs, double memoryBytes, double diskBytes, bool online,
        double bytesPerSecond, double segments) const;
};

}  // namespace corvandel
