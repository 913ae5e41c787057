#pragma once
// The one settings window: made on the first show (titled "Corvandel Settings", with a close
// control only, not resizable, centred on its screen), hidden when closed, and shown again where
// the person left it. Its height follows the form's. Lives until the process ends. Main thread
// only; needs a QApplication.

namespace corvandel {

class AppModel;
class SettingsView;

namespace SettingsWindow {

// Makes the window on first use, then brings it to the front and gives it the keyboard. The
// shell's DesktopServices::showSettings calls this.
void show(AppModel& model);

// The window's form, or null before the first show (tests).
SettingsView* view();

}  // namespace SettingsWindow

}  // namespace corvandel
