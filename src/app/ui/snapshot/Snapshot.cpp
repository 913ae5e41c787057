/*
 * Draws the settings form and the toolbar in fixed states and writes each picture out as a PNG.
 * One model serves the whole run: the settings form is drawn first, in two variants, and then each
 * row of a state table is pushed through the model's setters before the toolbar scene is rendered
 * from it. What is set for one picture therefore stays in the model until something overwrites it,
 * which is why the size settings are put back and why a row carries a value for every field. Both
 * kinds of picture end in the same function, which saves the file and prints its line.
 */
#include "app/ui/snapshot/Snapshot.h"

#include <QCoreApplication>
#include <QImage>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <utility>
#include <vector>

#include "app/AppModel.h"
#include "app/ui/Theme.h"
#include "app/ui/ToolbarScene.h"
#include "app/ui/settings/SettingsView.h"

namespace corvandel::Snapshot {

namespace {

// Writes the image and prints its line, with the size in points; the line stands also when the
// file could not be written.
void emitImage(const QImage& image, const std::string& folder, const std::string& name)
{
    // A null image has no size to report, so it leaves neither a file nor a line.
    if (image.isNull())
        return;
    const std::string path = folder + "/" + name + ".png";
    const bool written = image.save(QString::fromStdString(path), "PNG");
    // Both views are whole points in size; rounding undoes what a fractional scale leaves over.
    const QSize points = image.deviceIndependentSize().toSize();
    std::printf("%s %d\u00d7%d\n", name.c_str(), points.width(), points.height());
    // Flushed after each line, so that a reader on a pipe gets it as soon as its picture is done,
    // not when the buffer fills.
    std::fflush(stdout);
    if (!written)
        std::fprintf(stderr, "snapshot: could not write %s\n", path.c_str());
}

// Builds a fresh form for each picture, so it starts from the values the model holds at that
// moment, and destroys it before the caller changes the model again.
void renderSettings(AppModel& model, const std::string& folder, const std::string& name)
{
    SettingsView view(model);
    // No window lays the form out here, so it must be given its size by hand, and events still
    // posted to it are delivered before the grab.
    view.resize(SettingsView::formWidth, view.formHeight());
    QCoreApplication::processEvents();
    emitImage(view.grab().toImage(), folder, name);
}

// The recording shown by the sample states; only the pending count varies, 0 for "6-done" and 3
// for "7-done-uploading". Its 134 seconds agree with the elapsed time in the recording rows.
AppModel::Take sampleTake(int pending)
{
    AppModel::Take take;
    take.id = "rec_x";
    take.title = "Recording 2026-11-30 14:02";
    take.segments = 34;
    take.durationSeconds = 134.0;
    take.pending = pending;
    return take;
}

UploadStatus liveStatus()
{
    UploadStatus status;
    status.bytesPerSecond = 590000;
    return status;
}

UploadStatus offlineStatus()
{
    UploadStatus status;
    status.pendingJobs = 46;
    status.memoryBytes = 900000;
    status.diskBytes = 18000000;
    status.online = false;
    return status;
}

// One toolbar picture. The rows fill it by position, so a field added or moved here must be added
// or moved in every row too. The name becomes the file name.
struct State {
    const char* name;
    AppModel::Phase phase;
    std::optional<UpdateOffer> update;
    std::optional<AppModel::QuitPrompt> quitPrompt;
    std::optional<AppModel::Take> take;
    double elapsed;
    bool paused;
    UploadStatus upload;
    float micLevel;
};

}  // namespace

// A variable that is set but empty counts as not set and is replaced as well.
void preparePlatform()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int run(const std::string& folder)
{
    // The model must not touch the person's uploads or send anything: no keychain, a spool of its
    // own that goes with the run, a queue that never starts, and no start-up refresh of devices
    // and displays, so that no notice slips into a state.
    QTemporaryDir scratch;
    // Declared after the scratch folder and so destroyed before it: the model is gone by the time
    // its folder is removed.
    AppModel model(AppModel::snapshotDependencies(std::filesystem::path(scratch.path().toStdString())));
    model.setMicrophoneOn(true);
    model.setSystemAudioOn(true);

    const UploadStatus fresh;
    using Phase = AppModel::Phase;
    using Prompt = AppModel::QuitPrompt;
    const std::vector<State> states = {
        {"1-ready", Phase::ready(), {}, {}, {}, 0, false, fresh, 0},
        {"2-countdown", Phase::countdown(3), {}, {}, {}, 0, false, fresh, 0},
        {"3-recording", Phase::recording(), {}, {}, sampleTake(0), 134, false, liveStatus(), 0.6f},
        {"4-paused", Phase::recording(), {}, {}, sampleTake(0), 134, true, liveStatus(), 0},
        {"5-offline", Phase::recording(), {}, {}, sampleTake(0), 134, false, offlineStatus(), 0.4f},
        {"6-done", Phase::done(), {}, {}, sampleTake(0), 0, false, fresh, 0},
        {"7-done-uploading", Phase::done(), {}, {}, sampleTake(3), 0, false, fresh, 0},
        {"8-quit-recording", Phase::recording(), {}, Prompt::recording(), sampleTake(0), 134, true, liveStatus(), 0.3f},
        {"9-quit-uploads", Phase::ready(), {}, Prompt::uploads(12, 9400000), {}, 0, false, fresh, 0},
        {"10-update", Phase::ready(), UpdateOffer::found("0.4.0"), {}, {}, 0, false, fresh, 0},
        {"11-update-downloading", Phase::ready(), UpdateOffer::downloading(0.42), {}, {}, 0, false, fresh, 0},
        {"12-update-installing", Phase::ready(), UpdateOffer::installing(), {}, {}, 0, false, fresh, 0},
    };

    // The error code keeps a failure from throwing; the run goes on, and each save that then fails
    // is reported on its own.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);

    renderSettings(model, folder, "settings-signed-out");
    // Remembered and put back after the second picture, because the toolbar pictures use the same
    // model.
    const SizeChoice size = model.sizeChoice();
    const int fps = model.fps();
    model.setSizeChoice(SizeChoice::custom);
    model.setFps(60);
    renderSettings(model, folder, "settings-custom-size");
    model.setSizeChoice(size);
    model.setFps(fps);

    ToolbarScene::prepare(true);
    const QColor background = QColor::fromRgbF(0.11f, 0.13f, 0.23f);
    bool first = true;
    for (const State& state : states) {
        // The mode is no part of a state: it is set once, ahead of the first phase, and holds for
        // all the rows.
        if (first)
            model.setMode(CaptureMode::window);
        first = false;
        // Every field is written for every row, also the empty ones, so nothing leaks from the
        // picture before: "5-offline" ends the pause of "4-paused", and "6-done" takes the elapsed
        // time from 134 back to 0.
        model.setPhase(state.phase);
        model.setUpdate(state.update);
        model.setQuitPrompt(state.quitPrompt);
        model.setTake(state.take);
        model.setElapsed(state.elapsed);
        model.setPaused(state.paused);
        model.setUpload(state.upload);
        model.setMicLevel(state.micLevel);
        emitImage(ToolbarScene::renderOffscreen(&model, background), folder, state.name);
    }
    return 0;
}

}  // namespace corvandel::Snapshot
