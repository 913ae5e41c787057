// The fields as QML sees them: raw texts for enumerations, 0 and "" for nothing, lists and maps.

#include "app/AppModel.h"

namespace corvandel {

namespace {

// Converts the model's fields to and from the types QML can bind to. Getters turn optionals into
// plain text and structs into maps or lists, while setters convert back and hand over to the
// model's typed setters. Enumerations cross as raw text, and a setter ignores text that matches no
// value. The maps are built anew on each call, so changing one in QML does not change the model.
QString qText(const std::optional<std::string>& text)
{
    return text ? QString::fromStdString(*text) : QString();
}

// Empty text becomes nullopt, the reverse of qText. A present but empty string therefore does not
// survive a round trip: it reads as "" and is written back as nothing.
std::optional<std::string> fromQText(const QString& text)
{
    if (text.isEmpty())
        return std::nullopt;
    return text.toStdString();
}

}  // namespace

// ── QML forms ────────────────────────────────────────────────────────────────────────────────

QString AppModel::modeText() const
{
    // The length is passed explicitly, so the raw value need not end in a null character.
    return QString::fromUtf8(rawValue(mode_).data(), int(rawValue(mode_).size()));
}

void AppModel::setModeText(const QString& raw)
{
    if (const auto mode = captureModeFromRaw(raw.toStdString()))
        setMode(*mode);
}

QString AppModel::phaseName() const
{
    // Indexed by the numeric value of the phase kind, so the order must match the enumeration and
    // a new kind needs a name here. Index 3, for example, gives "recording".
    static const char* const names[] = {"countdown", "ready", "choosingDisplay", "recording", "finishing", "done"};
    return QString::fromLatin1(names[int(phase_.kind)]);
}

QString AppModel::sizeChoiceText() const
{
    return QString::fromStdString(std::string(rawValue(sizeChoice_)));
}

void AppModel::setSizeChoiceText(const QString& raw)
{
    if (const auto choice = sizeChoiceFromRaw(raw.toStdString()))
        setSizeChoice(*choice);
}

void AppModel::setCustomWidthValue(int width)
{
    // Zero and negative numbers both mean no custom width: 1280 is stored as 1280, while 0 or -5
    // clears the field.
    setCustomWidth(width > 0 ? std::optional<int>(width) : std::nullopt);
}

void AppModel::setCustomHeightValue(int height)
{
    setCustomHeight(height > 0 ? std::optional<int>(height) : std::nullopt);
}

QString AppModel::detailText() const
{
    return QString::fromStdString(std::string(rawValue(detail_)));
}

void AppModel::setDetailText(const QString& raw)
{
    if (const auto detail = detailFromRaw(raw.toStdString()))
        setDetail(*detail);
}

QString AppModel::codecText() const
{
    return QString::fromStdString(std::string(rawValue(codec_)));
}

void AppModel::setCodecText(const QString& raw)
{
    if (const auto codec = videoCodecFromRaw(raw.toStdString()))
        setCodec(*codec);
}

QString AppModel::microphoneIDText() const
{
    return qText(microphoneID_);
}

void AppModel::setMicrophoneIDText(const QString& id)
{
    setMicrophoneID(fromQText(id));
}

QString AppModel::cameraIDText() const
{
    return qText(cameraID_);
}

void AppModel::setCameraIDText(const QString& id)
{
    setCameraID(fromQText(id));
}

QString AppModel::serverURLText() const
{
    return QString::fromStdString(serverURL_);
}

void AppModel::setServerURLText(const QString& url)
{
    setServerURL(url.toStdString());
}

QString AppModel::accountEmailText() const
{
    return qText(accountEmail_);
}

void AppModel::setAccountEmailText(const QString& email)
{
    setAccountEmail(fromQText(email));
}

QString AppModel::accountErrorText() const
{
    return qText(accountError_);
}

void AppModel::setAccountErrorText(const QString& error)
{
    setAccountError(fromQText(error));
}

QVariantList AppModel::displayList() const
{
    // Position and size come from the display's frame, while pointWidth and pointHeight are
    // computed by the display itself. QML receives both along with the scale.
    QVariantList list;
    for (const auto& display : displays_) {
        list.append(QVariantMap{{"id", display.id}, {"name", QString::fromStdString(display.name)},
            {"x", display.frame.x}, {"y", display.frame.y}, {"width", display.frame.width},
            {"height", display.frame.height}, {"pointWidth", display.pointWidth()},
            {"pointHeight", display.pointHeight()}, {"scale", display.scale}, {"primary", display.primary}});
    }
    return list;
}

QVariantList AppModel::microphoneList() const
{
    QVariantList list;
    for (const auto& microphone : microphones_)
        list.append(QVariantMap{
            {"id", QString::fromStdString(microphone.id)}, {"name", QString::fromStdString(microphone.name)}});
    return list;
}

QVariantList AppModel::cameraList() const
{
    QVariantList list;
    for (const auto& camera : cameras_)
        list.append(
            QVariantMap{{"id", QString::fromStdString(camera.id)}, {"name", QString::fromStdString(camera.name)}});
    return list;
}

QVariantMap AppModel::uploadMap() const
{
    // The casts bring the counters to one signed 64-bit type that QVariant accepts directly. An
    // absent lastError or planLimit arrives as "".
    return {{"pendingJobs", qint64(upload_.pendingJobs)}, {"memoryBytes", qint64(upload_.memoryBytes)},
        {"diskBytes", qint64(upload_.diskBytes)}, {"uploadedSegments", qint64(upload_.uploadedSegments)},
        {"uploadedBytes", qint64(upload_.uploadedBytes)}, {"online", upload_.online},
        {"lastError", qText(upload_.lastError)}, {"droppedSegments", qint64(upload_.droppedSegments)},
        {"planLimit", qText(upload_.planLimit)}, {"bytesPerSecond", upload_.bytesPerSecond}};
}

QVariantMap AppModel::takeMap() const
{
    // An empty map reaches QML as an object without keys, which still counts as true in a
    // condition. Test a key such as id instead of the map itself.
    if (!take_)
        return {};
    return {{"id", QString::fromStdString(take_->id)}, {"title", QString::fromStdString(take_->title)},
        {"segments", take_->segments}, {"duration", take_->durationSeconds}, {"pending", take_->pending},
        {"dropped", qint64(take_->dropped)}, {"hasThumbnail", !take_->thumbnail.isNull()},
        {"lostSegments", qint64(take_->lost.segments)}, {"lostWhole", take_->lost.wholeRecording},
        {"lostReason", static_cast<int>(take_->lost.reason)}, {"atService", !take_->lost.notAtService},
        {"withoutMicrophone", take_->withoutMicrophone}};
}

QVariantMap AppModel::cutOffMap() const
{
    if (cutOffs_.empty())
        return {};
    // Only the first cut-off recording is shown; the next one appears once the front entry has
    // been removed from the list.
    const CutOffRecording& recording = cutOffs_.front();
    return {{"id", QString::fromStdString(recording.recordingId)}, {"title", QString::fromStdString(recording.title)},
        {"segments", qint64(recording.segmentCount)}, {"lostSegments", qint64(recording.lostSegments)},
        {"initLost", recording.initLost}};
}

QString AppModel::messageText() const
{
    return qText(message_);
}

void AppModel::setMessageText(const QString& message)
{
    setMessage(fromQText(message));
}

QVariantMap AppModel::quitPromptMap() const
{
    if (!quitPrompt_)
        return {};
    // Every kind other than uploads is reported as "recording", so a third kind would need its own
    // text here.
    const bool uploads = quitPrompt_->kind == QuitPrompt::Kind::uploads;
    return {{"kind", uploads ? "uploads" : "recording"}, {"jobs", qint64(quitPrompt_->jobs)},
        {"bytes", qint64(quitPrompt_->bytes)}};
}

QString AppModel::serverCheckText() const
{
    return qText(serverCheck_);
}

void AppModel::setServerCheckText(const QString& text)
{
    setServerCheck(fromQText(text));
}

QVariantMap AppModel::updateMap() const
{
    if (!update_)
        return {};
    // Indexed by the numeric value of the update kind, so the order must follow the enumeration,
    // as in phaseName.
    static const char* const kinds[] = {"found", "downloading", "failed", "checking", "installing", "upToDate"};
    return {{"kind", kinds[int(update_->kind)]}, {"text", QString::fromStdString(update_->text)},
        {"fraction", update_->fraction ? QVariant(*update_->fraction) : QVariant()},
        {"information", QString::fromStdString(update_->informationURL)}, {"installAnew", update_->installAnew}};
}

QString AppModel::previewSizeText() const
{
    return QString::fromStdString(previewSize());
}

QString AppModel::sizeEstimateText() const
{
    return QString::fromStdString(sizeEstimate());
}

QString AppModel::microphoneNameText() const
{
    return QString::fromStdString(microphoneName());
}

}  // namespace corvandel
