#pragma once
// The `--snapshot DIR` developer mode: draws the settings form in two states and the toolbar in
// twelve into PNG files in DIR, printing "name W×H" (sizes in points) for each, without ever
// showing a window. Main thread only.

#include <string>

namespace corvandel::Snapshot {

// Before the QApplication: no window is ever shown, so unless the caller chose a platform
// (QT_QPA_PLATFORM), Qt's offscreen one is used — it needs no display at all.
void preparePlatform();

// Needs a QApplication. Always returns 0: a folder that cannot be made or a file that cannot be
// written still prints its line (and says on standard error which file was not written).
int run(const std::string& folder);

}  // namespace corvandel::Snapshot
