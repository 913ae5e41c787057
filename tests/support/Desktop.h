#pragma once
// A private desktop for interface tests: an Xvfb screen (optionally split into several RandR
// monitors) with a window manager, a compositor and a tray host, as a person's session has them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Process.h"

namespace corvandel::testing {

// A program started in the background from an argument vector; stopped (SIGTERM, then SIGKILL)
// when destroyed, and sent SIGTERM when this process ends. Its standard error goes to
// `standardError` when one is given (made or emptied), else nowhere.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& arguments,
        const std::map<std::string, std::string>& environment = {}, const std::string& standardError = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    int pid() const { return pid_; }
    bool running();
    // Sends `signal` and waits up to `timeoutSeconds` for the exit; the exit status, or -1.
    int stop(int signal, double timeoutSeconds = 10);

private:
    int pid_ = -1;
    int exitStatus_ = -1;
};

struct DesktopOptions {
    int width = 1920;
    int height = 1080;
    // Side-by-side RandR monitors of equal width made from the one screen (1 = the whole screen).
    int monitors = 1;
    bool windowManager = true;  // openbox
    bool compositor = true;     // xcompmgr: owns _NET_WM_CM_S0, so translucency works
    bool trayHost = false;      // trayer: a system-tray host for tray icons
};

class TestDesktop {
public:
    explicit TestDesktop(DesktopOptions options = {});
    ~TestDesktop();
    TestDesktop(const TestDesktop&) = delete;
    TestDesktop& operator=(const TestDesktop&) = delete;

    const std::string& display() const { return screen_.display(); }
    // DISPLAY set to this desktop, for runProcess and BackgroundProcess.
    std::map<std::string, std::string> environment(std::map<std::string, std::string> more = {}) const;
    // Runs a program (xdotool, xprop, xclip …) against this desktop; throws when it fails.
    std::string run(const std::vector<std::string>& arguments) const;

private:
    DesktopOptions options_;
    XvfbScreen screen_;
    std::vector<std::unique_ptr<BackgroundProcess>> helpers_;
};

}  // namespace corvandel::testing
