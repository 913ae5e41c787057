#pragma once
// The X server going away. The toolkit then ends the process with exit(1) from inside its event
// handling (and Xlib's own handler does the same on whichever thread meets the broken
// connection). exit() runs static destructors while the encoder and upload threads still run: a
// crash, and everything held in memory lost. Both say first, through the message handler, "The
// X11 connection broke"; there the rescue runs (the take is finished, the upload queue written to
// the spool) and the process ends with status 1 without running any destructor.
//
// Threads: the rescue runs on the thread that met the broken connection; another thread that meets
// it meanwhile waits for the end. setRescue() may be called from the main thread at any time.

#include <functional>

namespace corvandel::DisplayLoss {

// Installs the message handler (which passes every message on to the one before it). Once,
// before the application object exists.
void watch();
// What to save before the end; empty for nothing. A rescue under way holds a later change (and so
// the destruction of what it uses) until the process has ended.
void setRescue(std::function<void()> rescue);

}  // namespace corvandel::DisplayLoss
