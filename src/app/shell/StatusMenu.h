#pragma once
// The tray menu's items for the program's state: a pure table, so that tests read it without a
// tray. The delegate turns the entries into QActions every time the menu opens and whenever the
// phase or the pause changes.

#include <string>
#include <vector>

namespace corvandel {

enum class MenuCommand {
    togglePause,
    stopRecording,
    discardRecording,
    recordScreen,
    recordWindow,
    recordArea,
    toggleToolbar,
    openRecordings,
    settings,
    checkForUpdates,
    quit,
};

struct StatusMenuEntry {
    bool separator = false;
    std::string title;
    char key = 0;  // shown with Alt+Super; 0 for none
    MenuCommand command = MenuCommand::quit;
    bool operator==(const StatusMenuEntry&) const = default;
};

struct StatusMenuState {
    bool takeRunning = false;  // the phase is recording or finishing
    bool paused = false;
    bool toolbarVisible = false;
    bool hasUpdater = false;
};

std::vector<StatusMenuEntry> statusMenuEntries(const StatusMenuState& state);

// "Alt+Super+1": how a global shortcut reads in the menu.
std::string shortcutText(char key);

}  // namespace corvandel
