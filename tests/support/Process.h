#pragma once
// Test helpers: run a program from an argument vector (never a shell string), and start a private
// Xvfb screen of a chosen size.

#include <functional>
#include <map>
#include <spawn.h>
#include <string>
#include <vector>

namespace corvandel::testing {

struct ProcessResult {
    int exitStatus = -1;  // -1 when it did not exit normally
    std::string standardOutput;
    std::string standardError;
};

// The current environment as "KEY=value" texts, with `changes` added (an empty value removes a key).
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes);
// The null-terminated pointer array that exec and posix_spawn take; valid while `texts` lives.
std::vector<char*> pointers(std::vector<std::string>& texts);

// Starts `arguments` (found on PATH) with `environment` added as runProcess does; 0 or an errno
// value, and the child's id in `pid`.
int spawnProcess(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    const posix_spawn_file_actions_t* actions, int& pid);

// Runs `arguments` (the program first, found on PATH) with `environment` added to (or, with an
// empty value, removed from) the current one, and waits for it.
ProcessResult runProcess(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment = {});

// Polls until `done` holds, without turning any event loop (for what other processes do); false
// once `seconds` have passed. A loaded machine may take long, so only a long wait should fail.
bool waitUntil(const std::function<bool()>& done, double seconds = 30);

// A loopback port nobody listens on right now, other than `besides`.
int freePort(int besides = 0);

// A private X server; DISPLAY text in display(). Stops when destroyed.
class XvfbScreen {
public:
    XvfbScreen(int width, int height);
    ~XvfbScreen();
    XvfbScreen(const XvfbScreen&) = delete;
    XvfbScreen& operator=(const XvfbScreen&) = delete;
    const std::string& display() const { return display_; }
    // Kills the server at once, as a crash would.
    void kill();

private:
    int pid_ = -1;
    std::string display_;
};

}  // namespace corvandel::testing
