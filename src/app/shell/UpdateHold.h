#pragma once
// When an update may be offered or installed: only between takes. The update driver asks
// `updateMustWait` before offering or installing, and hears `idle()` once the phase has settled
// on ready or done.
//
// Threads: main thread only.

class QObject;

namespace corvandel {

class AppModel;
class Updater;

// Any phase but ready and done (a countdown, the display choice, a recording, its finishing), and
// while the phase stays ready on the way to a take: the sources refresh before a start, the window
// or area picker is open, or a take is being started.
bool updateMustWait(const AppModel& model);

// Makes `updater` busy while updateMustWait(model), and calls its idle() after every change of
// the phase to ready or done and every end of a target's choice, once the change's own call has
// returned: a take started in the same step (a display chosen sets the phase to ready and starts
// at once) holds it again. Both must outlive `context`, which owns the connection.
void holdUpdatesDuringTakes(Updater& updater, AppModel& model, QObject* context);

}  // namespace corvandel
