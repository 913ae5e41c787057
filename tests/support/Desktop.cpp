/*
 * Builds a throw-away X desktop from real programs: a private screen, optionally split into
 * monitors, then a window manager, compositor and tray host as the options ask. Each helper is a
 * BackgroundProcess whose DISPLAY names this screen, and the constructor checks that it is up
 * before starting the next. BackgroundProcess spawns a child, polls it with waitpid() and keeps
 * its exit status once it is reaped.
 */
#include "Desktop.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace corvandel::testing {

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, const std::string& standardError)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // An empty path discards the error output. Otherwise the file is emptied at the start and each
    // write goes to its end.
    if (standardError.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    else
        posix_spawn_file_actions_addopen(
            &actions, STDERR_FILENO, standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    // setpriv makes the program end with this process, also when a test never stops it.
    std::vector<std::string> wrapped = {"setpriv", "--pdeathsig", "TERM", "--"};
    // setpriv replaces itself with the program, so the pid stays the same and signals reach the
    // program. If the program does not exist, setpriv still starts and then exits, which running()
    // shows.
    wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
    int pid = -1;
    const int spawned = spawnProcess(wrapped, environment, &actions, pid);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + arguments[0]);
    pid_ = pid;
}

BackgroundProcess::~BackgroundProcess()
{
    stop(SIGTERM, 5);
}

bool BackgroundProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // Does not block; 0 means the child still runs. A finished child is reaped here, and pid_
    // becomes -1 so that a number the system may reuse is never signalled. Death by a signal is
    // stored as -1.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        pid_ = -1;
        return false;
    }
    return true;
}

int BackgroundProcess::stop(int signal, double timeoutSeconds)
{
    if (!running())
        return exitStatus_;
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Still alive after the deadline. SIGKILL cannot be caught, so the blocking waitpid() below
    // ends soon, and the result is -1.
    if (running()) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        exitStatus_ = -1;
    }
    return exitStatus_;
}

namespace {
// Waits until `check` succeeds (a selection owner appears, a window exists) or ten seconds pass.
bool waitFor(const TestDesktop& desktop, const std::vector<std::string>& check)
{
    // 200 sleeps of 50 ms make the ten seconds; the time the checks themselves take comes on top.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (runProcess(check, desktop.environment()).exitStatus == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
}  // namespace

TestDesktop::TestDesktop(DesktopOptions options)
    : options_(options)
    , screen_(options.width, options.height)
{
    if (options_.monitors > 1) {
        const int width = options_.width / options_.monitors;
        for (int i = 0; i < options_.monitors; ++i) {
            // Pixels/millimetres for each side, then the offset: two monitors on 1920x1080 give
            // 960/960x1080/1080+960+0 for the second. The division rounds down, so 1000 split in
            // three leaves the last column outside every monitor.
            const std::string geometry = std::to_string(width) + "/" + std::to_string(width) + "x" +
                std::to_string(options_.height) + "/" + std::to_string(options_.height) + "+" +
                std::to_string(i * width) + "+0";
            run({"xrandr", "--setmonitor", "corvandel-" + std::to_string(i), geometry, i == 0 ? "screen" : "none"});
        }
    }
    if (options_.windowManager) {
        // Stored before the wait, so if the constructor throws, destroying helpers_ still stops
        // the process.
        helpers_.push_back(
            std::make_unique<BackgroundProcess>(std::vector<std::string>{"openbox", "--sm-disable"}, environment()));
        // openbox announces itself through _NET_SUPPORTING_WM_CHECK on the root window.
        if (!waitFor(*this, {"sh", "-c", "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'"}))
            throw std::runtime_error("openbox did not start");
    }
    if (options_.compositor) {
        helpers_.push_back(
            std::make_unique<BackgroundProcess>(std::vector<std::string>{"xcompmgr", "-n"}, environment()));
        // xcompmgr takes the _NET_WM_CM_S0 selection as it starts; no tool here reads selection owners.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Only shows that xcompmgr has not exited within the pause, as it would if it could not
        // start.
        if (!helpers_.back()->running())
            throw std::runtime_error("xcompmgr did not start");
    }
    if (options_.trayHost) {
        helpers_.push_back(std::make_unique<BackgroundProcess>(
            std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                "--height", "24", "--transparent", "false"},
            environment()));
        if (!waitFor(*this, {"sh", "-c", "xdotool search --class trayer >/dev/null"}))
            throw std::runtime_error("trayer did not start");
    }
}

// The latest helper goes first, and each gets up to five seconds to end before it is killed.
TestDesktop::~TestDesktop()
{
    // Helpers first (they hold X connections), the screen last.
    while (!helpers_.empty())
        helpers_.pop_back();
}

std::map<std::string, std::string> TestDesktop::environment(std::map<std::string, std::string> more) const
{
    // Set last, so this screen wins over any DISPLAY the caller passed in.
    more["DISPLAY"] = screen_.display();
    return more;
}

std::string TestDesktop::run(const std::vector<std::string>& arguments) const
{
    const ProcessResult result = runProcess(arguments, environment());
    // A failing command throws with its error output, so a returned string means exit status 0.
    if (result.exitStatus != 0)
        throw std::runtime_error(arguments[0] + " failed: " + result.standardError);
    return result.standardOutput;
}

}  // namespace corvandel::testing
