/*
 * Builds the tray menu as plain data from a snapshot of the state. A running take swaps the record
 * entries for those that control it; the rest changes only in the toolbar's wording and the
 * optional update entry.
 */
#include "app/shell/StatusMenu.h"

#include <cctype>

namespace corvandel {

std::vector<StatusMenuEntry> statusMenuEntries(const StatusMenuState& state)
{
    auto item = [](std::string title, char key, MenuCommand command) {
        return StatusMenuEntry{false, std::move(title), key, command};
    };
    // A separator carries the quit command too, so readers must look at the separator flag before
    // the command.
    const StatusMenuEntry separator{true, {}, 0, MenuCommand::quit};

    std::vector<StatusMenuEntry> entries;
    if (state.takeRunning) {
        entries.push_back(item(state.paused ? "Resume" : "Pause", 'p', MenuCommand::togglePause));
        entries.push_back(item("Stop recording", 'r', MenuCommand::stopRecording));
        entries.push_back(item("Discard recording", 0, MenuCommand::discardRecording));
    } else {
        entries.push_back(item("Record screen", '1', MenuCommand::recordScreen));
        entries.push_back(item("Record window", '2', MenuCommand::recordWindow));
        entries.push_back(item("Record area", '3', MenuCommand::recordArea));
    }
    entries.push_back(separator);
    entries.push_back(item(state.toolbarVisible ? "Hide toolbar" : "Show toolbar", 0, MenuCommand::toggleToolbar));
    entries.push_back(item("Open recordings", 0, MenuCommand::openRecordings));
    entries.push_back(item("Settings…", 0, MenuCommand::settings));
    if (state.hasUpdater)
        entries.push_back(item("Check for Updates…", 0, MenuCommand::checkForUpdates));
    entries.push_back(separator);
    entries.push_back(item("Quit Corvandel", 0, MenuCommand::quit));
    return entries;
}

std::string shortcutText(char key)
{
    // Gives "Alt+Super+P" for 'p' and leaves digits as they are. Meant for entries with a key: 0
    // would append a zero character.
    return std::string("Alt+Super+") + static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
}

}  // namespace corvandel
