#pragma once
// Hands the camera bubble's failures to the model: the notice goes to the toolbar's message, and
// when the bubble had to hide, the camera setting goes off, so the ready bar shows what the bubble
// does.
//
// Threads: main thread only.

namespace corvandel {

class AppModel;
class CameraBubble;

// From now on, for as long as both live.
void reportCameraFailures(CameraBubble& bubble, AppModel& model);

}  // namespace corvandel
